insert into [dbo].[people] ([id], [name]) values (2, 'O''Brien')
set identity_insert [dbo].[counters] on
insert into [dbo].[counters] ([id], [v]) values (1, 10)
SET ROWCOUNT 1
delete [dbo].[dups]  where [a] = 1 AND [b] = 'x'
SET ROWCOUNT 0
SET ROWCOUNT 1
UPDATE [dbo].[people] set [name] = 'Ann' where [id] = 1 AND [name] = 'Carl'
SET ROWCOUNT 0
set identity_insert [dbo].[counters] off
