insert into [items] ([id], [name]) values (3, 'c')
insert into [items] ([id], [name]) values (4, 'd')
insert into [items] ([id], [name]) values (1, 'z')
