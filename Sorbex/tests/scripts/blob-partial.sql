BEGIN
declare @ptr_3 binary(16)
select @ptr_3 = TEXTPTR([body]) from  [dbo].[pics]  where [id] = 1
writetext [dbo].[pics].[body] @ptr_3 N'first'
END
GO
-- WARNING: The data recovered above for column body is a partial data recovery.  There was some data that could not be recovered for this column of this row!  --
