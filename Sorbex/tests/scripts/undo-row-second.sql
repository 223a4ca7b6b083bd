SET ROWCOUNT 1
UPDATE [people] set [name] = 'Bob' where [id] = 1 AND [name] = 'Carl'
SET ROWCOUNT 0
