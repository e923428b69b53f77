CREATE PROCEDURE raise_salaries (IN pct DECIMAL(4,2))
LANGUAGE SQL
BEGIN
  DECLARE SQLSTATE CHAR(5) DEFAULT '00000';
  DECLARE v_id INTEGER;
  DECLARE at_end INT DEFAULT 0;
  DECLARE c1 CURSOR FOR SELECT id FROM staff;
  DECLARE CONTINUE HANDLER FOR NOT FOUND SET at_end = 1;
  OPEN c1;
  fetch_loop: LOOP
    FETCH c1 INTO v_id;
    IF at_end = 1 THEN LEAVE fetch_loop; END IF;
    UPDATE staff SET salary = salary * (1 + pct / 100) WHERE id = v_id;
  END LOOP fetch_loop;
  CLOSE c1;
END@
