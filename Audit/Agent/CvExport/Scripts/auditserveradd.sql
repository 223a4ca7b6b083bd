-- CORV_SCHEMA_VERSION = '2.3.1005.175.0'
-- auditserveradd.sql: the configuration database of an audited server and
-- its tables, as the console creates them when the server is added to
-- auditing. Batches are separated by lines holding GO. The console's
-- readers take corvAuditCollectConfigVars and the first ten columns of
-- corvAuditCollectDatabases by position: their column order is fixed.
create database corvane
GO
use corvane
GO
create table corvAuditCollectConfigVars (
    optionname nvarchar(255) NOT NULL,
    value nvarchar(255) NULL)
GO
create table corvAuditCollectDatabases (
    databaseid int IDENTITY(1,1) NOT NULL,
    databasename nvarchar(128) NOT NULL,
    databaselogbackuppool nvarchar(511) NULL,
    backupppid int NULL,
    backupppdirectory nvarchar(511) NULL,
    repositoryhostname nvarchar(255) NULL,
    repositoryhostport int NULL,
    globalrepositoryname nvarchar(1023) NULL,
    auditon char(1) NOT NULL,
    opfilter nvarchar(255) NULL,
    mode varchar(16) NULL)
GO
create table corvAuditCollectTables (
    tableid int IDENTITY(1,1) NOT NULL,
    databaseid int NOT NULL,
    tablename nvarchar(255) NOT NULL,
    logicalkey ntext NULL,
    includecolumns ntext NULL,
    excludecolumns ntext NULL,
    opfilter nvarchar(255) NULL,
    tabletype nvarchar(50) NULL)
GO
create table corvAuditCollectHistory (
    rowkey bigint IDENTITY(1,1) NOT NULL,
    starttime datetime NULL,
    endtime datetime NULL,
    lastchkpttime datetime NULL,
    chkpttime datetime NULL,
    status int NOT NULL,
    detailedstatus nvarchar(2000) NULL,
    databaseid int NOT NULL,
    startlogsequenceid varchar(30) NULL,
    endlogsequenceid varchar(30) NULL,
    startsessionid bigint NULL,
    endsessionid bigint NULL,
    datafileschkptkey bigint NULL,
    pushfilename nvarchar(260) NULL)
GO
create table corvAuditCollectDataFiles (
    rowkey bigint IDENTITY(1,1) NOT NULL,
    filename nvarchar(260) NOT NULL,
    dbid int NULL,
    status int NOT NULL)
GO
create table corvAuditCollectTrustedUsers (
    databaseid int NOT NULL,
    trustedusername nvarchar(128) NOT NULL)
GO
create table corvAuditCollectTrustedApps (
    databaseid int NOT NULL,
    trustedappname nvarchar(128) NOT NULL)
GO
create table corvAuditCollectNotification (
    notificationid int IDENTITY(1,1) NOT NULL,
    type int NOT NULL,
    param1 nvarchar(255) NULL,
    param2 nvarchar(255) NULL)
GO
create table corvAuditCollectAlerts (
    alertid int NOT NULL,
    notificationid int NOT NULL,
    databaseid int NULL)
GO
create table corvAuditCollectProcedures (
    databasename nvarchar(128) NOT NULL,
    procedurename nvarchar(128) NOT NULL,
    isaudited bit NOT NULL)
GO
create table corvAuditCollectTraceFiles (
    filename nvarchar(260) NOT NULL,
    status int NOT NULL,
    stoptime datetime NULL)
GO
insert into corvAuditCollectConfigVars (optionname, value) values (N'SchemaVersion', N'2.3.0.0.0')
insert into corvAuditCollectConfigVars (optionname, value) values (N'Status', N'0')
GO
