insert into [items] ([id], [name]) values (3, 'cc')
insert into [items] ([id], [name]) values (5, 'e')
insert into [items] ([id], [name]) values (4, 'd')
insert into [items] ([id], [name]) values (1, 'z')
