-- Monthly revenue per region, with the change against the previous month.
-- Runs nightly; the result table is replaced as a whole.

BEGIN;

CREATE TEMPORARY TABLE monthly AS
SELECT r.name                                   AS region,
       date_trunc('month', o.placed_at)::date   AS month,
       count(*)                                 AS orders,
       sum(oi.quantity * oi.unit_price)         AS revenue
FROM orders o
JOIN order_items oi ON oi.order_id = o.id
JOIN customers c    ON c.id = o.customer_id
JOIN regions r      ON r.id = c.region_id
WHERE o.status <> 'cancelled'
  AND o.placed_at >= date_trunc('month', now()) - interval '24 months'
GROUP BY 1, 2;

DROP TABLE IF EXISTS report_monthly_revenue;

CREATE TABLE report_monthly_revenue AS
SELECT region,
       month,
       orders,
       revenue,
       revenue - lag(revenue) OVER w                               AS change,
       round(100.0 * (revenue / nullif(lag(revenue) OVER w, 0) - 1), 1) AS change_pct
FROM monthly
WINDOW w AS (PARTITION BY region ORDER BY month);

CREATE INDEX report_monthly_revenue_region_month
    ON report_monthly_revenue (region, month);

COMMENT ON TABLE report_monthly_revenue IS 'Rebuilt nightly by report.sql';

COMMIT;
