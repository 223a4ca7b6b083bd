CREATE TABLE [dbo].[fresh] ([id] INT NOT NULL, [note] VARCHAR(10))
insert into [fresh] ([id], [note]) values (1, 'new')
insert into [people] ([id], [name]) values (1, 'Anne')
insert into [people] ([id], [name]) values (4, 'Dan')
