-- CORV_SCHEMA_VERSION = '2.3.1005.175.0'
-- The tables of one repository database that the import writes and reads,
-- with the keys and indexes its queries use, and the truncation procedure.
-- Run in the repository database; lines that begin with GO end batches.

-- Source servers and databases of the push files; ids from the database.
CREATE TABLE corvservers (
    SERVERID int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    SERVERNAME nvarchar(260) NOT NULL,
    HOST nvarchar(260) NULL)
GO
CREATE UNIQUE INDEX ix_corvservers_name ON corvservers (SERVERNAME)
GO
CREATE TABLE corvdatabases (
    DATABASEID int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    SERVERID int NOT NULL,
    DATABASENAME nvarchar(260) NOT NULL)
GO
CREATE UNIQUE INDEX ix_corvdatabases_name ON corvdatabases (SERVERID, DATABASENAME)
GO

-- Session dimensions and owners; ids assigned by the agent.
CREATE TABLE corvosusers (OSUSERID int NOT NULL PRIMARY KEY, OSUSERNAME nvarchar(260) NOT NULL)
GO
CREATE INDEX ix_corvosusers_name ON corvosusers (OSUSERNAME)
GO
CREATE TABLE corvlogins (LOGINID int NOT NULL PRIMARY KEY, LOGINNAME nvarchar(260) NOT NULL)
GO
CREATE INDEX ix_corvlogins_name ON corvlogins (LOGINNAME)
GO
CREATE TABLE corvdomains (DOMAINID int NOT NULL PRIMARY KEY, DOMAINNAME nvarchar(260) NOT NULL)
GO
CREATE INDEX ix_corvdomains_name ON corvdomains (DOMAINNAME)
GO
CREATE TABLE corvhosts (HOSTID int NOT NULL PRIMARY KEY, HOSTNAME nvarchar(260) NOT NULL)
GO
CREATE INDEX ix_corvhosts_name ON corvhosts (HOSTNAME)
GO
CREATE TABLE corvapplications (APPLICATIONID int NOT NULL PRIMARY KEY, APPLICATIONNAME nvarchar(260) NOT NULL)
GO
CREATE INDEX ix_corvapplications_name ON corvapplications (APPLICATIONNAME)
GO
CREATE TABLE corvowners (OWNERID int NOT NULL PRIMARY KEY, OWNERNAME nvarchar(260) NOT NULL)
GO
CREATE INDEX ix_corvowners_name ON corvowners (OWNERNAME)
GO

-- Schema objects of the audited databases; a second insert of the same
-- object id fails with a duplicate key, which the import accepts.
CREATE TABLE corvtables (
    TABLEID int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    DATABASEID int NOT NULL,
    OWNERID int NULL,
    TABLENAME nvarchar(128) NOT NULL,
    OBJECTID nvarchar(32) NOT NULL,
    IS_SYSTABLE char(1) NULL,
    OBJTYPE int NULL)
GO
CREATE UNIQUE INDEX ix_corvtables_object ON corvtables (DATABASEID, OBJECTID)
GO

-- Key column lists and key values; ids from the database. Lists longer
-- than 4,000 characters do not fit and their rows are refused.
CREATE TABLE corvkeydesc (
    KEYDESCID int IDENTITY(1,1) NOT NULL PRIMARY KEY,
    COLUMNS nvarchar(4000) NOT NULL)
GO
CREATE TABLE corvkeys (
    KEYID bigint IDENTITY(1,1) NOT NULL PRIMARY KEY,
    TABLEID int NOT NULL,
    KEYDESCID int NOT NULL,
    VALUE nvarchar(4000) NOT NULL,
    VALUEPREFIX nvarchar(200) NULL)
GO
CREATE INDEX ix_corvkeys_table ON corvkeys (TABLEID)
GO
-- The import looks a key up by its table and value before every new key:
-- VALUEPREFIX holds the value's first 200 characters, so that the look-up
-- searches an index instead of reading every key of the table (an index on
-- the whole value would pass SQL Server's 900-byte key limit and refuse the
-- row of a longer key).
CREATE INDEX ix_corvkeys_value ON corvkeys (TABLEID, VALUEPREFIX)
GO

-- Sessions; ids assigned by the agent. The look-up goes by server, spid
-- and start time (the failed-login look-up by server, spid 0 and start).
CREATE TABLE corvsessions (
    SESSIONID bigint NOT NULL PRIMARY KEY,
    SERVERID int NULL,
    SPID int NULL,
    STARTTIME datetime NULL,
    ENDTIME datetime NULL,
    OSUSERID int NULL,
    DOMAINID int NULL,
    HOSTID int NULL,
    APPLICATIONID int NULL,
    LOGINID int NULL)
GO
CREATE INDEX ix_corvsessions_lookup ON corvsessions (SERVERID, SPID, STARTTIME)
GO

-- Audited activity: one corvtransactions row per activity id, the other
-- tables' rows carry the same ACTIVITYID.
CREATE TABLE corvtransactions (
    ACTIVITYID bigint NOT NULL PRIMARY KEY,
    DATABASEID int NULL,
    SERVERID int NULL,
    TIME datetime NULL,
    OPCODEID int NULL,
    SESSIONID bigint NULL,
    SEQNUM1 int NULL,
    SEQNUM2 int NULL,
    SEQNUM3 int NULL,
    TRANSID1 int NULL,
    TRANSID2 int NULL,
    TRANSID3 int NULL,
    TABLEID int NULL,
    KEYID bigint NULL,
    OWNERID int NULL,
    ABORTED_OP varchar(4) NULL,
    FAILED char(1) NULL,
    IMPORTID bigint NULL)
GO
CREATE INDEX ix_corvtransactions_transid ON corvtransactions (DATABASEID, TRANSID2, TRANSID3)
GO
CREATE INDEX ix_corvtransactions_time ON corvtransactions (TIME)
GO
-- IMPORTID is the import history row (corvAuditRepHistory.rowkey) of the
-- import that wrote the row: what a failed import left is found by it.
CREATE INDEX ix_corvtransactions_import ON corvtransactions (IMPORTID)
GO
CREATE TABLE corvphysicalattributes (
    ACTIVITYID bigint NOT NULL,
    PHYSADDR1 int NULL,
    PHYSADDR2 int NULL,
    PHYSADDR3 int NULL,
    LOGRECADDR1 int NULL,
    LOGRECADDR2 int NULL,
    LOGRECADDR3 int NULL,
    INDEXNAME nvarchar(256) NULL,
    CONTEXT nvarchar(256) NULL,
    DESCRIPTION nvarchar(256) NULL)
GO
CREATE INDEX ix_corvphysicalattributes_activity ON corvphysicalattributes (ACTIVITYID)
GO
CREATE TABLE corvdetails (
    ACTIVITYID bigint NOT NULL,
    COLNAME nvarchar(255) NULL,
    VAL1 ntext NULL,
    VAL2 ntext NULL,
    RECONST char(1) NULL)
GO
CREATE INDEX ix_corvdetails_activity ON corvdetails (ACTIVITYID)
GO
CREATE TABLE corvtracedetails (
    ACTIVITYID bigint NOT NULL,
    DETAILTEXT ntext NULL)
GO
CREATE INDEX ix_corvtracedetails_activity ON corvtracedetails (ACTIVITYID)
GO
CREATE TABLE corvtranstables (
    ACTIVITYID bigint NOT NULL,
    TABLEID int NOT NULL)
GO
CREATE INDEX ix_corvtranstables_activity ON corvtranstables (ACTIVITYID)
GO

-- Purges the activity logged before @before and the sessions that ended
-- before it.
CREATE PROCEDURE corvtruncaterep @before datetime
AS
    DELETE FROM corvdetails WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions WHERE TIME < @before)
    DELETE FROM corvtracedetails WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions WHERE TIME < @before)
    DELETE FROM corvtranstables WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions WHERE TIME < @before)
    DELETE FROM corvphysicalattributes WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions WHERE TIME < @before)
    DELETE FROM corvtransactions WHERE TIME < @before
    DELETE FROM corvsessions WHERE ENDTIME < @before
GO

-- Purges one audited database's activity logged in [@from, @to].
CREATE PROCEDURE corvtruncaterep;2 @from datetime, @to datetime, @server nvarchar(260), @database nvarchar(260)
AS
    DECLARE @databaseid int
    SELECT @databaseid = d.DATABASEID FROM corvdatabases d, corvservers s
        WHERE d.SERVERID = s.SERVERID AND s.SERVERNAME = @server AND d.DATABASENAME = @database
    IF @databaseid IS NULL RETURN 0
    DELETE FROM corvdetails WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions
        WHERE DATABASEID = @databaseid AND TIME >= @from AND TIME <= @to)
    DELETE FROM corvtracedetails WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions
        WHERE DATABASEID = @databaseid AND TIME >= @from AND TIME <= @to)
    DELETE FROM corvtranstables WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions
        WHERE DATABASEID = @databaseid AND TIME >= @from AND TIME <= @to)
    DELETE FROM corvphysicalattributes WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions
        WHERE DATABASEID = @databaseid AND TIME >= @from AND TIME <= @to)
    DELETE FROM corvtransactions WHERE DATABASEID = @databaseid AND TIME >= @from AND TIME <= @to
    RETURN 0
GO

-- Purges the activity written by one import (@importid, its history row):
-- what a failed attempt left, and nothing of any other file, whatever the
-- times of its rows.
CREATE PROCEDURE corvtruncaterep;3 @importid bigint
AS
    DELETE FROM corvdetails WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions WHERE IMPORTID = @importid)
    DELETE FROM corvtracedetails WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions
        WHERE IMPORTID = @importid)
    DELETE FROM corvtranstables WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions
        WHERE IMPORTID = @importid)
    DELETE FROM corvphysicalattributes WHERE ACTIVITYID IN (SELECT ACTIVITYID FROM corvtransactions
        WHERE IMPORTID = @importid)
    DELETE FROM corvtransactions WHERE IMPORTID = @importid
    RETURN 0
GO
