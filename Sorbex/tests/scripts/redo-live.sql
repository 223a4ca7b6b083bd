SET ROWCOUNT 1
UPDATE [dbo].[people] set [name] = 'Carl' where [id] = 1 AND [name] = 'Ann'
SET ROWCOUNT 0
insert into [dbo].[dups] ([a], [b]) values (1, 'x')
SET ROWCOUNT 1
delete [dbo].[counters]  where [id] = 1 AND [v] = 10
SET ROWCOUNT 0
SET ROWCOUNT 1
delete [dbo].[people]  where [id] = 2 AND [name] = 'O''Brien'
SET ROWCOUNT 0
