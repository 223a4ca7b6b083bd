-- CORV_SCHEMA_VERSION = '2.3.1005.175.0'
-- The configuration tables of a repository server, made in its
-- configuration database. Batches end at GO lines; %CORV_OWNER% is the
-- owner of the tables.
create table [%CORV_OWNER%].[corvAuditRepConfigVars] (
    [optionname] varchar(255) not null primary key,
    [value] varchar(255) null
)
GO
create table [%CORV_OWNER%].[corvAuditRepRepositories] (
    [repositoryid] int identity(1,1) not null primary key,
    [repositoryname] varchar(1023) not null,
    [databasename] varchar(255) null,
    [status] int not null default 1,
    [retainvalue] int not null default 0,
    [archivedir] varchar(1023) null,
    [version] varchar(63) null,
    [lasttid] bigint not null default 0
)
GO
create table [%CORV_OWNER%].[corvAuditRepHistory] (
    [rowkey] bigint identity(1,1) not null primary key,
    [repositoryid] int not null,
    [importstarttime] datetime not null,
    [importendtime] datetime null,
    [datastarttime] datetime null,
    [dataendtime] datetime null,
    [status] int not null,
    [detailedstatus] varchar(7000) null,
    [srcdbname] varchar(255) null,
    [srcservername] varchar(255) null,
    [pushfilename] varchar(1023) not null
)
GO
insert into [%CORV_OWNER%].[corvAuditRepConfigVars] ([optionname], [value]) values ('Status', '0')
insert into [%CORV_OWNER%].[corvAuditRepConfigVars] ([optionname], [value]) values ('SchemaVersion', '2.3.1005.175.0')
GO
