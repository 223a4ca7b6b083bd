SET ROWCOUNT 1
UPDATE [people] set [name] = 'Ann' where [id] = 1 AND [name] = 'Carl'
SET ROWCOUNT 0
