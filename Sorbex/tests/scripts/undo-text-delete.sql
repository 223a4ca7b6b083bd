insert into [notes] ([id], [body]) values (1, '')
BEGIN
declare @ptr_1 binary(16)
select @ptr_1 = TEXTPTR([body]) from  [notes]  where [id] = 1
writetext [notes].[body] @ptr_1 'it''s_two'
END
GO
BEGIN
declare @ptr_1 binary(16)
select @ptr_1 = TEXTPTR([body]) from  [notes]  where [id] = 1
updatetext [notes].[body] @ptr_1 NULL 0 '_parts'
END
GO
