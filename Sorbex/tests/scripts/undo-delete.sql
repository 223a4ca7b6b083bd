set identity_insert [dbo].[counters] on
insert into [dbo].[counters] ([id], [v]) values (1, 10)
set identity_insert [dbo].[counters] off
