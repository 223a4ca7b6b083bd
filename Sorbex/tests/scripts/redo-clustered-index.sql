CREATE TABLE [dbo].[ord] ([k] INT NOT NULL, [v] VARCHAR(10))
CREATE UNIQUE CLUSTERED INDEX [PK_ord] ON [ord] ([k])
insert into [ord] ([k], [v]) values (2, 'deux')
insert into [ord] ([k], [v]) values (3, 'three')
