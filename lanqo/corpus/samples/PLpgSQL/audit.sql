CREATE OR REPLACE FUNCTION audit_change() RETURNS trigger AS $$
DECLARE
  changed_by text := current_user;
BEGIN
  IF TG_OP = 'DELETE' THEN
    INSERT INTO audit_log(table_name, op, row_data, who)
      VALUES (TG_TABLE_NAME, TG_OP, row_to_json(OLD), changed_by);
    RETURN OLD;
  END IF;
  INSERT INTO audit_log(table_name, op, row_data, who)
    VALUES (TG_TABLE_NAME, TG_OP, row_to_json(NEW), changed_by);
  RAISE NOTICE 'audited % on %', TG_OP, TG_TABLE_NAME;
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;

CREATE TRIGGER orders_audit AFTER INSERT OR UPDATE OR DELETE ON orders
  FOR EACH ROW EXECUTE PROCEDURE audit_change();
