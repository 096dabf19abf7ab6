-- The tables of a direct load into ClickHouse, read by the full-reload sink.
--
-- The sink takes every statement that begins exactly with "CREATE TABLE IF NOT EXISTS "
-- and the bare table name as that table's definition (a later one wins) and creates the
-- work tables {t}_new and {t}_stage by rewriting only that head, so a definition must not
-- name its table anywhere else. Statements end with ";" at the end of a line; lines that
-- begin with "--" are dropped; the file carries no byte-order mark. Other statements are
-- ignored by the sink.
--
-- Types keep each kind of value: money and the GST rate to 0.01 (Decimal(18, 2)),
-- quantities and rates to 0.0001 (Decimal(18, 4)), dates as Date32 (books that begin
-- before 1970), local date-times to the second, whole numbers as Int64, flags as UInt8.
-- Every table is a MergeTree sorted by company first, then by what reports select on: the
-- date of a voucher, the ledger of a ledger line, the stock item of an inventory line.
-- EXCHANGE TABLES needs an Atomic database, the default. The load writes its mark into the
-- comment of every table it swaps in (a COMMENT given here is replaced by it).

CREATE TABLE IF NOT EXISTS companies
(
    `company`     String,
    `guid`        String,
    `books_from`  Date32,
    `synced_from` Date32,
    `synced_to`   Date32,
    `synced_at`   DateTime
)
ENGINE = MergeTree
ORDER BY company;

CREATE TABLE IF NOT EXISTS groups
(
    `company`              String,
    `name`                 String,
    `parent`               String,
    `primary_group`        String,
    `nature`               String,
    `is_revenue`           UInt8,
    `affects_gross_profit` UInt8,
    `opening_balance`      Decimal(18, 2),
    `closing_balance`      Decimal(18, 2),
    `guid`                 String,
    `alter_id`             Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS ledgers
(
    `company`               String,
    `name`                  String,
    `parent`                String,
    `primary_group`         String,
    `nature`                String,
    `is_revenue`            UInt8,
    `is_bill_wise`          UInt8,
    `opening_balance`       Decimal(18, 2),
    `closing_balance`       Decimal(18, 2),
    `gstin`                 String,
    `gst_registration_type` String,
    `state`                 String,
    `pincode`               String,
    `country`               String,
    `guid`                  String,
    `alter_id`              Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS ledger_opening_bills
(
    `company`         String,
    `ledger`          String,
    `bill_name`       String,
    `bill_date`       Date32,
    `opening_balance` Decimal(18, 2),
    `credit_period`   String,
    `is_advance`      UInt8
)
ENGINE = MergeTree
ORDER BY (company, ledger, bill_date);

CREATE TABLE IF NOT EXISTS voucher_types
(
    `company`   String,
    `name`      String,
    `parent`    String,
    `guid`      String,
    `alter_id`  Int64,
    `is_active` UInt8
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS cost_centres
(
    `company`  String,
    `name`     String,
    `parent`   String,
    `category` String,
    `guid`     String,
    `alter_id` Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS godowns
(
    `company`  String,
    `name`     String,
    `parent`   String,
    `guid`     String,
    `alter_id` Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS units
(
    `company`        String,
    `name`           String,
    `formal_name`    String,
    `uqc`            String,
    `guid`           String,
    `alter_id`       Int64,
    `decimal_places` Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS stock_groups
(
    `company`  String,
    `name`     String,
    `parent`   String,
    `guid`     String,
    `alter_id` Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS stock_categories
(
    `company`  String,
    `name`     String,
    `parent`   String,
    `guid`     String,
    `alter_id` Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS stock_items
(
    `company`          String,
    `name`             String,
    `parent`           String,
    `category`         String,
    `base_unit`        String,
    `hsn_code`         String,
    `opening_quantity` Decimal(18, 4),
    `opening_rate`     Decimal(18, 4),
    `opening_value`    Decimal(18, 2),
    `closing_quantity` Decimal(18, 4),
    `closing_rate`     Decimal(18, 4),
    `closing_value`    Decimal(18, 2),
    `guid`             String,
    `alter_id`         Int64
)
ENGINE = MergeTree
ORDER BY (company, name);

CREATE TABLE IF NOT EXISTS stock_item_opening_batches
(
    `company`          String,
    `stock_item`       String,
    `godown`           String,
    `batch_name`       String,
    `opening_quantity` Decimal(18, 4),
    `opening_rate`     Decimal(18, 4),
    `opening_value`    Decimal(18, 2)
)
ENGINE = MergeTree
ORDER BY (company, stock_item, godown);

CREATE TABLE IF NOT EXISTS vouchers
(
    `company`           String,
    `guid`              String,
    `master_id`         Int64,
    `alter_id`          Int64,
    `date`              Date32,
    `voucher_type`      String,
    `base_voucher_type` String,
    `voucher_number`    String,
    `reference`         String,
    `party_ledger`      String,
    `party_gstin`       String,
    `place_of_supply`   String,
    `narration`         String,
    `is_invoice`        UInt8,
    `is_cancelled`      UInt8,
    `is_post_dated`     UInt8,
    `amount`            Decimal(18, 2)
)
ENGINE = MergeTree
ORDER BY (company, date, voucher_type);

CREATE TABLE IF NOT EXISTS voucher_ledger_entries
(
    `company`           String,
    `voucher_guid`      String,
    `date`              Date32,
    `voucher_type`      String,
    `base_voucher_type` String,
    `line_no`           Int64,
    `ledger`            String,
    `amount`            Decimal(18, 2),
    `is_party_ledger`   UInt8
)
ENGINE = MergeTree
ORDER BY (company, ledger, date);

CREATE TABLE IF NOT EXISTS voucher_inventory_entries
(
    `company`           String,
    `voucher_guid`      String,
    `date`              Date32,
    `voucher_type`      String,
    `base_voucher_type` String,
    `line_no`           Int64,
    `stock_item`        String,
    `ledger`            String,
    `quantity`          Decimal(18, 4),
    `billed_quantity`   Decimal(18, 4),
    `unit`              String,
    `rate`              Decimal(18, 4),
    `discount_percent`  Decimal(18, 4),
    `amount`            Decimal(18, 2),
    `gst_rate`          Decimal(18, 2),
    `hsn_code`          String
)
ENGINE = MergeTree
ORDER BY (company, stock_item, date);

CREATE TABLE IF NOT EXISTS voucher_batch_allocations
(
    `company`            String,
    `voucher_guid`       String,
    `date`               Date32,
    `voucher_type`       String,
    `base_voucher_type`  String,
    `line_no`            Int64,
    `stock_item`         String,
    `godown`             String,
    `destination_godown` String,
    `batch_name`         String,
    `quantity`           Decimal(18, 4),
    `amount`             Decimal(18, 2)
)
ENGINE = MergeTree
ORDER BY (company, stock_item, date);

CREATE TABLE IF NOT EXISTS voucher_bill_allocations
(
    `company`           String,
    `voucher_guid`      String,
    `date`              Date32,
    `voucher_type`      String,
    `base_voucher_type` String,
    `line_no`           Int64,
    `ledger`            String,
    `bill_name`         String,
    `bill_type`         String,
    `amount`            Decimal(18, 2)
)
ENGINE = MergeTree
ORDER BY (company, ledger, date);

CREATE TABLE IF NOT EXISTS voucher_cost_allocations
(
    `company`           String,
    `voucher_guid`      String,
    `date`              Date32,
    `voucher_type`      String,
    `base_voucher_type` String,
    `line_no`           Int64,
    `ledger`            String,
    `cost_category`     String,
    `cost_centre`       String,
    `amount`            Decimal(18, 2)
)
ENGINE = MergeTree
ORDER BY (company, cost_centre, date);

CREATE TABLE IF NOT EXISTS stock_item_monthly_closing
(
    `company`          String,
    `as_of`            Date32,
    `valued_from`      Date32,
    `stock_item`       String,
    `closing_quantity` Decimal(18, 4),
    `closing_rate`     Decimal(18, 4),
    `closing_value`    Decimal(18, 2)
)
ENGINE = MergeTree
ORDER BY (company, stock_item, as_of);

CREATE TABLE IF NOT EXISTS salary_ledgers
(
    `company` String,
    `ledger`  String,
    `rule`    String
)
ENGINE = MergeTree
ORDER BY (company, ledger);

CREATE TABLE IF NOT EXISTS salary_vouchers
(
    `company`      String,
    `voucher_guid` String
)
ENGINE = MergeTree
ORDER BY (company, voucher_guid);

-- What each load recorded beside a company's rows, loaded and swapped with them: the version
-- of the rules that built the rows (an incremental run carries only rows of its own rules)
-- and the bytes the company's last full reload read from Tally (0: not known).
CREATE TABLE IF NOT EXISTS load_state
(
    `company`           String,
    `row_rules`         Int64,
    `full_reload_bytes` Int64
)
ENGINE = MergeTree
ORDER BY company;
