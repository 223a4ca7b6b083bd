set identity_insert [dbo].[counters] on
insert into [dbo].[counters] ([id], [v]) values (1, 10)
insert into [dbo].[counters] ([id], [v]) values (2, 20)
set identity_insert [dbo].[counters] off
set identity_insert [dbo].[tags] on
insert into [dbo].[tags] ([id], [t]) values (1, 'x')
SET ROWCOUNT 1
delete [dbo].[people]  where [id] = 1 AND [name] = 'O''Brien'
SET ROWCOUNT 0
SET ROWCOUNT 1
UPDATE [dbo].[people] set [name] = 'abc' where [id] = 2 AND [name] = 'ABC'
SET ROWCOUNT 0
SET ROWCOUNT 1
delete [dbo].[counters]  where [id] = 2 AND [v] = 20
SET ROWCOUNT 0
set identity_insert [dbo].[tags] off
set identity_insert [dbo].[counters] on
insert into [dbo].[counters] ([id], [v]) values (1, 10)
set identity_insert [dbo].[counters] off
