insert into [people] ([id], [name]) values (2, 'O''Brien')
set identity_insert [counters] on
insert into [counters] ([id], [v]) values (2, 20)
set identity_insert [counters] off
set identity_insert [tags] on
insert into [tags] ([id], [t]) values (1, 'y')
set identity_insert [tags] off
set identity_insert [counters] on
insert into [counters] ([id], [v]) values (1, 10)
SET ROWCOUNT 1
delete [dups]  where [a] = 1 AND [b] = 'x'
SET ROWCOUNT 0
SET ROWCOUNT 1
UPDATE [people] set [name] = 'Bob' where [id] = 1 AND [name] = 'Carl'
SET ROWCOUNT 0
set identity_insert [counters] off
