BEGIN
declare @ptr_2 binary(16)
select @ptr_2 = TEXTPTR([no]]te]) from  [dbo].[pics]  where [id] = 1
writetext [dbo].[pics].[no]]te] @ptr_2 'it''s '
END
GO
BEGIN
declare @ptr_2 binary(16)
select @ptr_2 = TEXTPTR([no]]te]) from  [dbo].[pics]  where [id] = 1
updatetext [dbo].[pics].[no]]te] @ptr_2 NULL 0 'done'
END
GO
