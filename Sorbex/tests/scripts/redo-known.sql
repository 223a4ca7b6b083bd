insert into [people] ([id], [name]) values (1, 'Anne')
insert into [people] ([id], [name]) values (4, 'Dan')
