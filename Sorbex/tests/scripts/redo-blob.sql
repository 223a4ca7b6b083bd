insert into [notes] ([id], [body]) values (2, '')
BEGIN
declare @ptr_1 binary(16)
select @ptr_1 = TEXTPTR([body]) from  [notes]  where [id] = 2
writetext [notes].[body] @ptr_1 'it''s_kept'
END
GO
