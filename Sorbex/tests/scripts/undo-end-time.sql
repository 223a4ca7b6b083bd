UPDATE [keyed] set [v] = 'one' where [k] = 1 AND [v] = 'uno'
SET ROWCOUNT 1
UPDATE [people] set [name] = 'Ann' where [id] = 1 AND [name] = 'Carl'
SET ROWCOUNT 0
