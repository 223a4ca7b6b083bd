x1
-- CORV_SCHEMA_VERSION '2.3.1005.176.76'
create table [%DATABASE%]..t%CORV_CREATE_SUFFIX% (i int)
GO
GOTO x
 GO
-- GO
insert t values (50%)
go
