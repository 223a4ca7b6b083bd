SET ROWCOUNT 1
delete [dbo].[people]  where [id] = 1 AND [name] = 'O''Brien'
SET ROWCOUNT 0
