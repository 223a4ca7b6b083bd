BEGIN
declare @ptr_1 binary(16)
select @ptr_1 = TEXTPTR([img]) from  [dbo].[pics]  where [id] = 1
writetext [dbo].[pics].[img] @ptr_1 0x01020a
END
GO
