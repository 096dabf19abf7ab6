-- The reports of a direct load into ClickHouse: the statements an accountant asks for first,
-- as views over the live tables of 01_schema.sql. The direct load creates them (CREATE OR
-- REPLACE VIEW) after it has swapped the new tables in; a view names live tables only, so an
-- EXCHANGE TABLES of a later load leaves it working on the new data.
--
-- Calling them. A view with parameters is called like a table function:
--     SELECT * FROM trial_balance(as_of = '2025-03-31') WHERE company = 'Acme Traders'
-- Dates are Date32 ('YYYY-MM-DD'); names are Strings. Every view has a company column and
-- keeps each company apart; none sorts its rows, so a query says ORDER BY (each view names
-- the columns that give its natural order).
--
-- Signs. Money in the tables is debit positive; a view keeps that unless its comment says
-- otherwise. Where an accountant reads a statement with its own sign (a profit, a sale, an
-- amount owed to a supplier), the view turns it and says so. Quantities are inward positive.
--
-- Tally's rules that the views follow:
-- * The financial year runs from 1 April (or from the books' first day, in the first year).
--   Balance-sheet ledgers carry their balance over the year end; income and expense ledgers
--   start each year at zero, and what they held goes into the Profit & Loss A/c's opening
--   balance (the profit carried), together with the change in the value of stock.
-- * The Profit & Loss A/c is the ledger directly under Primary. Its own balance is the profit
--   carried from before the period; the profit of the period is computed from the income and
--   expense ledgers and the stock, and shown apart from it.
-- * Stock is valued as Tally values it from the stock items: at the books' first day the
--   items' opening values, at a month end (and at the last day exported) Tally's own closing
--   value of that month end. For a day that is not such a day, the latest valuation before it
--   is used. The balance sheet and the profit and loss account take stock from there, not
--   from the ledgers under Stock-in-Hand (which hold the opening stock); so a voucher that
--   posts to a Stock-in-Hand ledger is not part of them.
-- * Gross profit comes from the primary groups that affect it (sales, purchases, direct
--   incomes and expenses) and the opening and closing stock; net profit adds the others.
--
-- The figures are those of the books as far as they were exported: a load that starts after
-- the books' first day (--from) lacks the vouchers before it, and balances built from the
-- opening balances are then incomplete, as the load's own balance checks say.
--
-- Views whose names begin with report_ are the building blocks of the others; they can be
-- queried too, but their columns may change with the reports.
--
-- ClickHouse expands every view and every WITH clause where it is named, so each view below
-- names its heavier inputs once: totals per company come from window functions and extra
-- lines from arrayJoin, rather than from a second pass over the same rows.

-- report_ledgers: every ledger with what the reports need to know of it.
--   company, ledger, parent, primary_group, nature, is_revenue, is_bill_wise,
--   opening_balance, closing_balance (debit positive, as in ledgers), gstin, state;
--   ancestors: its group and that group's parents up to the primary group (at most 50);
--   is_profit_and_loss: directly under Primary (Tally's Profit & Loss A/c);
--   is_stock: under Stock-in-Hand (at any depth, in any letter case);
--   is_debtor / is_creditor: under Sundry Debtors / Sundry Creditors (at any depth);
--   tax_kind: for a ledger under Duties & Taxes whose name says which GST it holds,
--     'IGST', 'CGST', 'SGST' (SGST or UTGST) or 'Cess'; empty for every other ledger;
--   affects_gross_profit: its primary group's flag (sales, purchases, direct items).
-- The chain of parents is walked in one expression over each company's map of group to
-- parent: it stops at Primary, at a parent that is not a group (which it still names), and
-- at a group it has passed already.
CREATE OR REPLACE VIEW report_ledgers AS
SELECT
    l.company AS company,
    l.name AS ledger,
    l.parent AS parent,
    l.primary_group AS primary_group,
    l.nature AS nature,
    l.is_revenue AS is_revenue,
    l.is_bill_wise AS is_bill_wise,
    l.opening_balance AS opening_balance,
    l.closing_balance AS closing_balance,
    l.gstin AS gstin,
    l.state AS state,
    if(empty(a.ancestors), [l.parent], a.ancestors) AS ancestors,
    toUInt8(l.parent = 'Primary') AS is_profit_and_loss,
    toUInt8(has(arrayMap(x -> lower(x), ancestors), 'stock-in-hand') OR lower(l.primary_group) = 'stock-in-hand') AS is_stock,
    toUInt8(has(ancestors, 'Sundry Debtors')) AS is_debtor,
    toUInt8(has(ancestors, 'Sundry Creditors')) AS is_creditor,
    if(has(ancestors, 'Duties & Taxes'),
       multiIf(positionCaseInsensitive(l.name, 'IGST') > 0, 'IGST',
               positionCaseInsensitive(l.name, 'CGST') > 0, 'CGST',
               positionCaseInsensitive(l.name, 'SGST') > 0 OR positionCaseInsensitive(l.name, 'UTGST') > 0, 'SGST',
               positionCaseInsensitive(l.name, 'CESS') > 0, 'Cess',
               ''),
       '') AS tax_kind,
    coalesce(g.affects_gross_profit, 0) AS affects_gross_profit
FROM ledgers AS l
LEFT JOIN
(
    SELECT company, group_name,
           arrayFold((chain, step) -> if(mapContains(parents, chain[-1]) AND parents[chain[-1]] != 'Primary'
                                             AND NOT has(chain, parents[chain[-1]]),
                                         arrayPushBack(chain, parents[chain[-1]]), chain),
                     range(49), [group_name]) AS ancestors
    FROM
    (
        SELECT company, mapFromArrays(groupArray(name), groupArray(parent)) AS parents
        FROM groups
        GROUP BY company
    )
    ARRAY JOIN mapKeys(parents) AS group_name
) AS a ON a.company = l.company AND a.group_name = l.parent
LEFT JOIN groups AS g ON g.company = l.company AND g.name = l.primary_group;

-- report_stock_values: the value of the whole stock of each company on each day that Tally
-- valued it (company, valued_at, value, debit positive like a holding). The day before the
-- books' first day holds the items' opening values; then come every month end from the
-- first month exported to the last, and the last day exported. A day without closing rows
-- (nothing in stock) is worth 0.
CREATE OR REPLACE VIEW report_stock_values AS
SELECT c.company AS company, addDays(c.books_from, -1) AS valued_at, coalesce(o.value, 0) AS value
FROM companies AS c
LEFT JOIN
(
    SELECT company, sum(opening_value) AS value FROM stock_items GROUP BY company
) AS o ON o.company = c.company
UNION ALL
SELECT d.company AS company, d.valued_at AS valued_at, coalesce(m.value, 0) AS value
FROM
(
    SELECT company,
           arrayJoin(arrayMap(i -> least(addDays(addMonths(first_month, i + 1), -1), synced_to),
                              range(toUInt32(greatest(0, dateDiff('month', first_month, last_month) + 1))))) AS valued_at
    FROM
    (
        SELECT company, synced_to,
               makeDate32(toYear(synced_from), toMonth(synced_from), 1) AS first_month,
               makeDate32(toYear(synced_to), toMonth(synced_to), 1) AS last_month
        FROM companies
    )
) AS d
LEFT JOIN
(
    SELECT company, as_of, sum(closing_value) AS value FROM stock_item_monthly_closing GROUP BY company, as_of
) AS m ON m.company = d.company AND m.as_of = d.valued_at;

-- report_ledger_openings(day): every ledger's balance at the start of `day` by Tally's
-- rules (opening, debit positive), with period_from, the first day of day's financial year
-- (not before the books' first day), and the ledger's parent, primary_group, nature and
-- is_revenue.
-- Balance-sheet ledgers: the opening balance and every voucher line before `day`. Income
-- and expense ledgers: their lines from period_from on (and their opening balance in the
-- first year). The Profit & Loss A/c also takes the profit of the years before period_from
-- (their income and expenses and their change in stock value), and the first ledger under
-- Stock-in-Hand that change in stock value, so that it holds the stock the year opened with.
-- kind: 'ledger', 'profit and loss', 'stock', or 'difference' for the row that Tally shows
-- when the ledgers' opening balances do not add up to zero ("Difference in opening
-- balances", which makes them add up);
-- is_ledger is 0 on that row and on the row that stands in for a Profit & Loss A/c or a
-- Stock-in-Hand ledger when a company has none but needs one.
CREATE OR REPLACE VIEW report_ledger_openings AS
WITH
    periods AS
    (
        SELECT company, books_from,
               greatest(books_from, makeDate32(toYear({day:Date32}) - if(toMonth({day:Date32}) < 4, 1, 0), 4, 1)) AS period_from
        FROM companies
    ),
    moves AS
    (
        SELECT e.company AS company, e.ledger AS ledger,
               sumIf(e.amount, e.date < p.period_from) AS before_period,
               sumIf(e.amount, e.date >= p.period_from) AS in_period
        FROM voucher_ledger_entries AS e
        INNER JOIN periods AS p ON p.company = e.company
        WHERE e.date < {day:Date32}
        GROUP BY e.company, e.ledger
    ),
    stock AS
    (
        SELECT p.company AS company,
               argMaxIf(v.value, v.valued_at, v.valued_at < p.books_from) AS books_opening,
               argMaxIf(v.value, v.valued_at, v.valued_at < p.period_from) AS period_opening
        FROM periods AS p
        INNER JOIN report_stock_values AS v ON v.company = p.company
        GROUP BY p.company
    ),
    marked AS
    (
        SELECT l.company AS company, l.ledger AS ledger, l.parent AS parent, l.primary_group AS primary_group,
               l.nature AS nature, l.is_revenue AS is_revenue, l.is_stock AS is_stock,
               l.opening_balance AS opening_balance, m.before_period AS before_period, m.in_period AS in_period,
               p.books_from AS books_from, p.period_from AS period_from,
               minIf(l.ledger, l.is_profit_and_loss = 1) OVER company AS profit_ledger,
               minIf(l.ledger, l.is_stock = 1) OVER company AS stock_ledger,
               sum(l.opening_balance) OVER company AS opening_total,
               row_number() OVER company AS company_row,
               if(p.period_from > p.books_from,
                  sumIf(l.opening_balance + m.before_period, l.is_revenue = 1) OVER company + s.books_opening - s.period_opening,
                  0) AS profit_carried,
               if(p.period_from > p.books_from, s.period_opening - s.books_opening, 0) AS stock_carried
        FROM report_ledgers AS l
        INNER JOIN periods AS p ON p.company = l.company
        LEFT JOIN moves AS m ON m.company = l.company AND m.ledger = l.ledger
        LEFT JOIN stock AS s ON s.company = l.company
        WINDOW company AS (PARTITION BY l.company)
    ),
    emitted AS
    (
        SELECT *,
               arrayJoin(arrayFilter(x -> x = 'ledger' OR (company_row = 1 AND ((x = 'profit' AND profit_ledger = '')
                                                                            OR (x = 'stock' AND stock_ledger = '' AND stock_carried != 0)
                                                                            OR (x = 'difference' AND opening_total != 0))),
                                     ['ledger', 'profit', 'stock', 'difference'])) AS row_of
        FROM marked
    )
SELECT
    e.company AS company,
    e.period_from AS period_from,
    multiIf(e.row_of = 'ledger', e.ledger, e.row_of = 'profit', 'Profit & Loss A/c',
            e.row_of = 'stock', 'Stock-in-Hand', 'Difference in opening balances') AS ledger,
    multiIf(e.row_of = 'ledger', e.parent, e.row_of = 'profit', 'Primary', e.row_of = 'stock', 'Stock-in-Hand', '') AS parent,
    multiIf(e.row_of = 'ledger', e.primary_group, e.row_of = 'profit', 'Primary', e.row_of = 'stock', 'Current Assets', '') AS primary_group,
    multiIf(e.row_of = 'ledger', e.nature, e.row_of = 'stock', 'Assets', '') AS nature,
    if(e.row_of = 'ledger', e.is_revenue, 0) AS is_revenue,
    multiIf(e.row_of = 'ledger' AND e.ledger = e.profit_ledger, 'profit and loss',
            e.row_of = 'ledger' AND e.is_stock = 1, 'stock',
            e.row_of = 'ledger', 'ledger',
            e.row_of = 'profit', 'profit and loss',
            e.row_of) AS kind,
    toUInt8(e.row_of = 'ledger') AS is_ledger,
    multiIf(e.row_of = 'ledger',
            if(e.is_revenue = 1 AND e.period_from > e.books_from, 0, e.opening_balance + e.before_period)
                + e.in_period
                + if(e.ledger = e.profit_ledger, e.profit_carried, 0)
                + if(e.ledger = e.stock_ledger, e.stock_carried, 0),
            e.row_of = 'profit', e.profit_carried,
            e.row_of = 'stock', e.stock_carried,
            -e.opening_total) AS opening
FROM emitted AS e;

-- trial_balance(as_of): every ledger as Tally's trial balance shows it for the financial
-- year to as_of.
--   company, as_of, period_from (the year's first day, not before the books' first day),
--   ledger, parent (its group), primary_group, nature, is_revenue,
--   kind ('ledger', 'profit and loss', 'stock', 'difference'; see report_ledger_openings),
--   opening (debit positive) at period_from, debit and credit (the sums of the period's
--   debit and credit lines, both positive), closing = opening + debit - credit (debit
--   positive), and closing_debit / closing_credit (the closing in the column Tally shows it
--   in, the other one 0).
--   current_period: on the Profit & Loss A/c's row only, the profit of the period (income
--   and expense ledgers and the change in stock value), debit positive like closing, so a
--   profit is negative. It is not part of any total, since the income and expense ledgers
--   carry it already; closing + current_period is the Profit & Loss A/c's balance in the
--   balance sheet. Every other row has 0.
-- Per company sum(opening), sum(debit) - sum(credit) and sum(closing) are all zero, and
-- sum(closing_debit) = sum(closing_credit). Order: company, primary_group, parent, ledger.
CREATE OR REPLACE VIEW trial_balance AS
WITH
    periods AS
    (
        SELECT company, greatest(books_from, makeDate32(toYear({as_of:Date32}) - if(toMonth({as_of:Date32}) < 4, 1, 0), 4, 1)) AS period_from
        FROM companies
    ),
    moves AS
    (
        SELECT e.company AS company, e.ledger AS ledger,
               sumIf(e.amount, e.amount > 0) AS debit, -sumIf(e.amount, e.amount < 0) AS credit
        FROM voucher_ledger_entries AS e
        INNER JOIN periods AS p ON p.company = e.company
        WHERE e.date >= p.period_from AND e.date <= {as_of:Date32}
        GROUP BY e.company, e.ledger
    ),
    stock AS
    (
        SELECT p.company AS company,
               argMaxIf(v.value, v.valued_at, v.valued_at < p.period_from) AS opening_value,
               argMaxIf(v.value, v.valued_at, v.valued_at <= {as_of:Date32}) AS closing_value
        FROM periods AS p
        INNER JOIN report_stock_values AS v ON v.company = p.company
        GROUP BY p.company
    ),
    balances AS
    (
        SELECT r.company AS company, r.period_from AS period_from, r.ledger AS ledger, r.parent AS parent,
               r.primary_group AS primary_group, r.nature AS nature, r.is_revenue AS is_revenue, r.kind AS kind,
               r.opening AS opening, if(r.is_ledger = 1, m.debit, 0) AS debit, if(r.is_ledger = 1, m.credit, 0) AS credit,
               r.opening + debit - credit AS closing,
               s.opening_value AS opening_stock, s.closing_value AS closing_stock
        FROM report_ledger_openings(day = makeDate32(toYear({as_of:Date32}) - if(toMonth({as_of:Date32}) < 4, 1, 0), 4, 1)) AS r
        LEFT JOIN moves AS m ON m.company = r.company AND m.ledger = r.ledger
        LEFT JOIN stock AS s ON s.company = r.company
    )
SELECT b.company AS company, {as_of:Date32} AS as_of, b.period_from AS period_from, b.ledger AS ledger,
       b.parent AS parent, b.primary_group AS primary_group, b.nature AS nature, b.is_revenue AS is_revenue,
       b.kind AS kind, b.opening AS opening, b.debit AS debit, b.credit AS credit, b.closing AS closing,
       greatest(b.closing, 0) AS closing_debit, greatest(-b.closing, 0) AS closing_credit,
       if(b.kind = 'profit and loss',
          sumIf(b.closing, b.is_revenue = 1) OVER (PARTITION BY b.company) + b.opening_stock - b.closing_stock,
          0) AS current_period
FROM balances AS b;

-- profit_and_loss(from, to): the trading and profit and loss account from `from` to `to`
-- (within the books and the months exported), by primary group, for each month and for the
-- whole range.
--   company, scope ('month' for the rows of one month, 'range' for those of the whole
--   range), month (the month's first day; on range rows the range's first month),
--   period_from / period_to (the days the row covers: the part of the month, or of the
--   range, inside the books and the export), section ('Trading Account' or
--   'Profit & Loss A/c'), line (a primary group of income or expense ledgers,
--   'Opening Stock', 'Closing Stock', 'Gross Profit' or 'Net Profit'), is_total (1 on the
--   two profit lines), line_order (1 opening stock, 2 groups that affect gross profit,
--   3 closing stock, 4 gross profit, 5 the other groups, 6 net profit),
--   amount: credit positive, as the account reads: income and closing stock positive,
--   expenses and opening stock negative, a profit positive and a loss negative.
-- Gross Profit is the sum of the other lines of its section; Net Profit is Gross Profit
-- plus the group lines of the second section, that is the sum of every line of the month
-- (or range) with is_total = 0. A month opens with the stock that the month before closed
-- with, so the months add up to the range: the Net Profit of the range is the sum of the
-- months' (but the stock lines of the range are its first opening and its last closing).
-- Income and expense ledgers' opening balances count in the books' first month.
-- Order: company, scope, month, line_order, line.
CREATE OR REPLACE VIEW profit_and_loss AS
WITH
    months AS
    (
        SELECT company, month,
               greatest(month, {from:Date32}, books_from) AS period_from,
               least(addDays(addMonths(month, 1), -1), {to:Date32}, synced_to) AS period_to
        FROM
        (
            SELECT company, books_from, synced_to,
                   makeDate32(toYear(greatest({from:Date32}, books_from)), toMonth(greatest({from:Date32}, books_from)), 1) AS first_month,
                   makeDate32(toYear(least({to:Date32}, synced_to)), toMonth(least({to:Date32}, synced_to)), 1) AS last_month
            FROM companies
        )
        ARRAY JOIN arrayMap(i -> addMonths(first_month, i),
                            range(toUInt32(greatest(0, dateDiff('month', first_month, last_month) + 1)))) AS month
    ),
    stock AS
    (
        SELECT m.company AS company, m.month AS month,
               argMaxIf(v.value, v.valued_at, v.valued_at < m.period_from) AS opening_value,
               argMaxIf(v.value, v.valued_at, v.valued_at <= m.period_to) AS closing_value
        FROM months AS m
        INNER JOIN report_stock_values AS v ON v.company = m.company
        GROUP BY m.company, m.month
    ),
    revenue_groups AS
    (
        SELECT company, primary_group, max(affects_gross_profit) AS gross
        FROM report_ledgers
        WHERE is_revenue = 1
        GROUP BY company, primary_group
    ),
    moves AS
    (
        SELECT company, month, primary_group, -sum(amount) AS amount
        FROM
        (
            SELECT e.company AS company, makeDate32(toYear(e.date), toMonth(e.date), 1) AS month,
                   l.primary_group AS primary_group, e.amount AS amount
            FROM voucher_ledger_entries AS e
            INNER JOIN report_ledgers AS l ON l.company = e.company AND l.ledger = e.ledger
            WHERE l.is_revenue = 1 AND e.date >= {from:Date32} AND e.date <= {to:Date32}
            UNION ALL
            SELECT l.company, makeDate32(toYear(c.books_from), toMonth(c.books_from), 1), l.primary_group, l.opening_balance
            FROM report_ledgers AS l
            INNER JOIN companies AS c ON c.company = l.company
            WHERE l.is_revenue = 1 AND l.opening_balance != 0 AND c.books_from >= {from:Date32} AND c.books_from <= {to:Date32}
        )
        GROUP BY company, month, primary_group
    ),
    grouped AS
    (
        SELECT m.company AS company, m.month AS month, m.period_from AS period_from, m.period_to AS period_to,
               g.primary_group AS primary_group, g.gross AS affects_gross_profit,
               mv.amount AS amount, s.opening_value AS opening_stock, s.closing_value AS closing_stock,
               sumIf(mv.amount, g.gross = 1) OVER month_of AS trading,
               sum(mv.amount) OVER month_of AS revenue,
               row_number() OVER month_of AS month_row,
               sum(mv.amount) OVER (PARTITION BY m.company, g.primary_group) AS range_amount,
               sumIf(mv.amount, g.gross = 1) OVER company_of AS range_trading,
               sum(mv.amount) OVER company_of AS range_revenue,
               argMin(s.opening_value, m.month) OVER company_of AS range_opening_stock,
               argMax(s.closing_value, m.month) OVER company_of AS range_closing_stock,
               min(m.period_from) OVER company_of AS range_from,
               max(m.period_to) OVER company_of AS range_to,
               min(m.month) OVER company_of AS first_month
        FROM months AS m
        LEFT JOIN revenue_groups AS g ON g.company = m.company
        LEFT JOIN moves AS mv ON mv.company = m.company AND mv.month = m.month AND mv.primary_group = g.primary_group
        LEFT JOIN stock AS s ON s.company = m.company AND s.month = m.month
        WINDOW month_of AS (PARTITION BY m.company, m.month), company_of AS (PARTITION BY m.company)
    ),
    emitted AS
    (
        SELECT *, line_of.1 AS in_range, line_of.2 AS kind
        FROM grouped
        ARRAY JOIN
            arrayFilter(x -> (x.1 = 0 OR month = first_month)
                             AND ((x.2 = 'group' AND primary_group != '') OR (x.2 != 'group' AND month_row = 1)),
                        [(0, 'opening'), (0, 'group'), (0, 'closing'), (0, 'gross'), (0, 'net'),
                         (1, 'opening'), (1, 'group'), (1, 'closing'), (1, 'gross'), (1, 'net')]) AS line_of
    )
SELECT
    e.company AS company,
    if(e.in_range = 1, 'range', 'month') AS scope,
    e.month AS month,
    if(e.in_range = 1, e.range_from, e.period_from) AS period_from,
    if(e.in_range = 1, e.range_to, e.period_to) AS period_to,
    if(e.kind = 'net' OR (e.kind = 'group' AND e.affects_gross_profit = 0), 'Profit & Loss A/c', 'Trading Account') AS section,
    multiIf(e.kind = 'opening', 'Opening Stock', e.kind = 'group', e.primary_group, e.kind = 'closing', 'Closing Stock',
            e.kind = 'gross', 'Gross Profit', 'Net Profit') AS line,
    toUInt8(e.kind IN ('gross', 'net')) AS is_total,
    toUInt8(multiIf(e.kind = 'opening', 1, e.kind = 'group', if(e.affects_gross_profit = 1, 2, 5), e.kind = 'closing', 3,
                    e.kind = 'gross', 4, 6)) AS line_order,
    if(e.in_range = 1,
       multiIf(e.kind = 'opening', -e.range_opening_stock,
               e.kind = 'group', e.range_amount,
               e.kind = 'closing', e.range_closing_stock,
               e.kind = 'gross', e.range_trading - e.range_opening_stock + e.range_closing_stock,
               e.range_revenue - e.range_opening_stock + e.range_closing_stock),
       multiIf(e.kind = 'opening', -e.opening_stock,
               e.kind = 'group', e.amount,
               e.kind = 'closing', e.closing_stock,
               e.kind = 'gross', e.trading - e.opening_stock + e.closing_stock,
               e.revenue - e.opening_stock + e.closing_stock)) AS amount
FROM emitted AS e;

-- balance_sheet(as_of): liabilities and assets on as_of, by primary group.
--   company, as_of, side ('Liabilities' or 'Assets'), primary_group, line, line_order
--   (1 Profit & Loss A/c, 2 groups, 3 closing stock, 4 difference in opening balances),
--   amount: positive on its own side (credit positive under Liabilities, debit positive
--   under Assets), so a group whose balance runs the other way shows negative.
-- The lines: every primary group of balance-sheet ledgers (line = the group) with their
-- balances on as_of, the Stock-in-Hand ledgers left out; 'Closing Stock' (under the primary
-- group of the Stock-in-Hand ledgers, Current Assets when there are none), valued as the
-- reports value stock; the Profit & Loss A/c with its 'Opening Balance' (the profit carried
-- into the year) and 'Current Period' (the profit of the year to as_of); and, when the
-- opening balances and the opening stock do not add up, 'Difference in opening balances'
-- under Liabilities: by how much the opening balances leave the debit side heavier, with the
-- Stock-in-Hand ledgers' opening balances replaced by the items' opening values.
-- The group of ledgers whose parent is not a group goes to the side its balance is on.
-- Per company the two sides add up to the same amount (unless vouchers post to the
-- Stock-in-Hand ledgers themselves, which the stock valuation does not see).
-- Order: company, side DESC, line_order, primary_group, line.
CREATE OR REPLACE VIEW balance_sheet AS
WITH
    figures AS
    (
        SELECT l.company AS company,
               sum(l.opening_balance) - sumIf(l.opening_balance, l.is_stock = 1) + any(s.books_opening) AS difference,
               anyIf(l.primary_group, l.is_stock = 1 AND l.primary_group != '') AS stock_group,
               any(s.closing_value) AS closing_stock
        FROM report_ledgers AS l
        INNER JOIN companies AS c ON c.company = l.company
        LEFT JOIN
        (
            SELECT v.company AS company,
                   argMaxIf(v.value, v.valued_at, v.valued_at < c.books_from) AS books_opening,
                   argMaxIf(v.value, v.valued_at, v.valued_at <= {as_of:Date32}) AS closing_value
            FROM report_stock_values AS v
            INNER JOIN companies AS c ON c.company = v.company
            GROUP BY v.company
        ) AS s ON s.company = l.company
        GROUP BY l.company
    ),
    groups_of AS
    (
        SELECT company, kind, nature, primary_group, sum(closing) AS balance, sum(current_period) AS current
        FROM trial_balance(as_of = {as_of:Date32})
        WHERE (kind = 'ledger' AND is_revenue = 0) OR kind = 'profit and loss'
        GROUP BY company, kind, nature, primary_group
    ),
    lines AS
    (
        SELECT g.company AS company, l.1 AS side, l.2 AS primary_group, l.3 AS line, l.4 AS line_order, l.5 AS amount
        FROM groups_of AS g
        ARRAY JOIN
            if(g.kind = 'profit and loss',
               [('Liabilities', 'Profit & Loss A/c', 'Opening Balance', 1, -g.balance),
                ('Liabilities', 'Profit & Loss A/c', 'Current Period', 1, -g.current)],
               [(multiIf(g.nature = 'Assets', 'Assets', g.nature = 'Liabilities', 'Liabilities',
                         g.balance >= 0, 'Assets', 'Liabilities'),
                 g.primary_group, g.primary_group, 2,
                 if(g.nature = 'Assets' OR (g.nature != 'Liabilities' AND g.balance >= 0), g.balance, -g.balance))]) AS l
        UNION ALL
        SELECT f.company, l.1, l.2, l.3, l.4, l.5
        FROM figures AS f
        ARRAY JOIN
            arrayFilter(x -> x.3 != 'Difference in opening balances' OR x.5 != 0,
                        [('Assets', if(f.stock_group = '', 'Current Assets', f.stock_group), 'Closing Stock', 3, f.closing_stock),
                         ('Liabilities', 'Difference in opening balances', 'Difference in opening balances', 4, f.difference)]) AS l
    )
SELECT company, {as_of:Date32} AS as_of, side, primary_group, line, toUInt8(line_order) AS line_order, amount
FROM lines;

-- ledger_statement(ledger, from, to): one ledger's account from `from` to `to`, per company
-- that has the ledger.
--   company, ledger, seq (0 for the opening row, then 1, 2, ... for the lines in date
--   order, last the closing row), row_kind ('opening', 'line' or 'closing'), date,
--   voucher_type, voucher_number, narration, particulars (the other ledger of the voucher
--   with the largest amount: what Tally prints beside the line), voucher_guid,
--   debit and credit (the line's amount in its column, positive; on the closing row the
--   totals of the period), balance: debit positive, the running balance after the row.
-- The opening row (dated `from`) carries the balance at the start of `from` as the trial
-- balance has it (so an income or expense ledger opens each financial year at zero); the
-- closing row (dated `to`) the balance after the last line. Lines of one day come in
-- Tally's order of the vouchers (their master id), then by line number.
-- Order: company, seq.
CREATE OR REPLACE VIEW ledger_statement AS
WITH
    entries AS
    (
        SELECT e.company AS company,
               arraySort(x -> (x.1, x.2, x.3),
                         groupArray((e.date, v.master_id, e.line_no, v.voucher_type, v.voucher_number, v.narration,
                                     p.particulars, e.voucher_guid, e.amount))) AS lines
        FROM voucher_ledger_entries AS e
        LEFT JOIN vouchers AS v ON v.company = e.company AND v.guid = e.voucher_guid
        LEFT JOIN
        (
            SELECT company, voucher_guid, argMax(ledger, abs(amount)) AS particulars
            FROM voucher_ledger_entries
            WHERE ledger != {ledger:String} AND date >= {from:Date32} AND date <= {to:Date32}
              AND voucher_guid IN
                  (SELECT voucher_guid FROM voucher_ledger_entries
                   WHERE ledger = {ledger:String} AND date >= {from:Date32} AND date <= {to:Date32})
            GROUP BY company, voucher_guid
        ) AS p ON p.company = e.company AND p.voucher_guid = e.voucher_guid
        WHERE e.ledger = {ledger:String} AND e.date >= {from:Date32} AND e.date <= {to:Date32}
        GROUP BY e.company
    ),
    statements AS
    (
        SELECT o.company AS company, o.opening AS opening, n.lines AS lines,
               arrayCumSum(arrayMap(x -> x.9, n.lines)) AS running
        FROM report_ledger_openings(day = {from:Date32}) AS o
        LEFT JOIN entries AS n ON n.company = o.company
        WHERE o.ledger = {ledger:String} AND o.is_ledger = 1
    )
SELECT s.company AS company, {ledger:String} AS ledger, r.1 AS seq, r.2 AS row_kind, r.3 AS date,
       r.4 AS voucher_type, r.5 AS voucher_number, r.6 AS narration, r.7 AS particulars, r.8 AS voucher_guid,
       r.9 AS debit, r.10 AS credit, r.11 AS balance
FROM statements AS s
ARRAY JOIN
    arrayConcat(
        [(toUInt64(0), 'opening', {from:Date32}, '', '', '', '', '', toDecimal128(0, 2), toDecimal128(0, 2), toDecimal128(s.opening, 2))],
        arrayMap((x, i, run) -> (toUInt64(i), 'line', x.1, x.4, x.5, x.6, x.7, x.8,
                                 toDecimal128(greatest(x.9, 0), 2), toDecimal128(greatest(-x.9, 0), 2), toDecimal128(s.opening + run, 2)),
                 s.lines, arrayEnumerate(s.lines), s.running),
        [(toUInt64(length(s.lines) + 1), 'closing', {to:Date32}, '', '', '', '', '',
          toDecimal128(arraySum(arrayMap(x -> greatest(x.9, 0), s.lines)), 2),
          toDecimal128(arraySum(arrayMap(x -> greatest(-x.9, 0), s.lines)), 2),
          toDecimal128(s.opening + arraySum(arrayMap(x -> x.9, s.lines)), 2))]) AS r;

-- day_book(from, to): every voucher dated from `from` to `to`.
--   company, date, voucher_type, base_voucher_type, voucher_number, reference,
--   party_ledger, narration, amount (the voucher's debit total, as in vouchers; 0 for one
--   without ledger lines, such as a delivery note or a cancelled voucher), is_invoice,
--   is_cancelled, is_post_dated, master_id, guid.
-- Order: company, date, master_id.
CREATE OR REPLACE VIEW day_book AS
SELECT company, date, voucher_type, base_voucher_type, voucher_number, reference, party_ledger, narration,
       amount, is_invoice, is_cancelled, is_post_dated, master_id, guid
FROM vouchers
WHERE date >= {from:Date32} AND date <= {to:Date32};

-- report_voucher_taxes: the GST of every sales, credit note, purchase and debit note voucher,
-- and of any other voucher with a line on a GST ledger, by the GST rate of its items
-- (cancelled vouchers, which Tally keeps without lines, are left out).
--   company, voucher_guid, date, voucher_type, base_voucher_type,
--   direction: 'outward' (Sales, Credit Note), 'inward' (Purchase, Debit Note) or 'other'
--     (tax lines of other vouchers, such as a set-off or a payment of tax);
--   gst_rate; taxable_value; igst, cgst, sgst, cess (see report_ledgers' tax_kind).
-- Signs: outward credit positive (a sale positive, a credit note negative); inward and other
-- debit positive (a purchase positive, a debit note negative).
-- The taxable value at a rate is the value of the voucher's item lines at that rate; a
-- voucher without item lines has one row with the value of its lines on ledgers that affect
-- gross profit (sales and purchase accounts, direct items) and the rate that its tax makes
-- of that value. The tax of each kind is the voucher's lines on the GST ledgers of that
-- kind, shared out over its rates in proportion to value times rate; the paise that the
-- shares' rounding leaves go to the largest share, so the shares add up to the ledgers.
CREATE OR REPLACE VIEW report_voucher_taxes AS
WITH
    taxes AS
    (
        SELECT e.company AS company, e.voucher_guid AS voucher_guid,
               sumIf(e.amount, l.tax_kind = 'IGST') AS igst, sumIf(e.amount, l.tax_kind = 'CGST') AS cgst,
               sumIf(e.amount, l.tax_kind = 'SGST') AS sgst, sumIf(e.amount, l.tax_kind = 'Cess') AS cess,
               sumIf(e.amount, l.tax_kind = '' AND l.is_revenue = 1 AND l.affects_gross_profit = 1) AS trading_value,
               countIf(l.tax_kind != '') AS tax_lines
        FROM voucher_ledger_entries AS e
        INNER JOIN report_ledgers AS l ON l.company = e.company AND l.ledger = e.ledger
        GROUP BY e.company, e.voucher_guid
    ),
    rates AS
    (
        SELECT company, voucher_guid, gst_rate, sum(amount) AS value, toUInt8(1) AS has_items
        FROM voucher_inventory_entries
        GROUP BY company, voucher_guid, gst_rate
    ),
    rated AS
    (
        SELECT v.company AS company, v.guid AS voucher_guid, v.date AS date, v.voucher_type AS voucher_type,
               v.base_voucher_type AS base_voucher_type,
               multiIf(v.base_voucher_type IN ('Sales', 'Credit Note'), 'outward',
                       v.base_voucher_type IN ('Purchase', 'Debit Note'), 'inward', 'other') AS direction,
               if(direction = 'outward', -1, 1) AS sign,
               t.igst AS igst, t.cgst AS cgst, t.sgst AS sgst, t.cess AS cess,
               if(r.has_items = 1, r.value, t.trading_value) AS value,
               if(r.has_items = 1, r.gst_rate,
                  if(t.trading_value = 0, toDecimal64(0, 2),
                     toDecimal64(round(100 * abs(toFloat64(t.igst + t.cgst + t.sgst)) / abs(toFloat64(t.trading_value)), 2), 2))) AS rate,
               abs(toFloat64(value)) * toFloat64(rate) AS weight
        FROM vouchers AS v
        LEFT JOIN taxes AS t ON t.company = v.company AND t.voucher_guid = v.guid
        LEFT JOIN rates AS r ON r.company = v.company AND r.voucher_guid = v.guid
        WHERE v.is_cancelled = 0 AND (v.base_voucher_type IN ('Sales', 'Credit Note', 'Purchase', 'Debit Note') OR t.tax_lines > 0)
    ),
    shared AS
    (
        SELECT *,
               sum(weight) OVER voucher AS total_weight,
               row_number() OVER (PARTITION BY company, voucher_guid ORDER BY weight DESC, abs(value) DESC, rate DESC) AS largest,
               if(total_weight = 0, if(largest = 1, igst, 0), toDecimal64(round(toFloat64(igst) * weight / total_weight, 2), 2)) AS igst_share,
               if(total_weight = 0, if(largest = 1, cgst, 0), toDecimal64(round(toFloat64(cgst) * weight / total_weight, 2), 2)) AS cgst_share,
               if(total_weight = 0, if(largest = 1, sgst, 0), toDecimal64(round(toFloat64(sgst) * weight / total_weight, 2), 2)) AS sgst_share,
               if(total_weight = 0, if(largest = 1, cess, 0), toDecimal64(round(toFloat64(cess) * weight / total_weight, 2), 2)) AS cess_share
        FROM rated
        WINDOW voucher AS (PARTITION BY company, voucher_guid)
    ),
    settled AS
    (
        SELECT *,
               igst_share + if(largest = 1, igst - sum(igst_share) OVER voucher, 0) AS igst_final,
               cgst_share + if(largest = 1, cgst - sum(cgst_share) OVER voucher, 0) AS cgst_final,
               sgst_share + if(largest = 1, sgst - sum(sgst_share) OVER voucher, 0) AS sgst_final,
               cess_share + if(largest = 1, cess - sum(cess_share) OVER voucher, 0) AS cess_final
        FROM shared
        WINDOW voucher AS (PARTITION BY company, voucher_guid)
    )
SELECT company, voucher_guid, date, voucher_type, base_voucher_type, direction, toDecimal64(rate, 2) AS gst_rate,
       toDecimal128(sign * value, 2) AS taxable_value,
       toDecimal128(sign * igst_final, 2) AS igst, toDecimal128(sign * cgst_final, 2) AS cgst,
       toDecimal128(sign * sgst_final, 2) AS sgst, toDecimal128(sign * cess_final, 2) AS cess
FROM settled;

-- sales_register: every sales voucher and credit note, one row each.
--   company, date, voucher_type, base_voucher_type ('Sales' or 'Credit Note'),
--   voucher_number, reference, party_ledger, party_gstin (the voucher's, else the party
--   ledger's), place_of_supply (the voucher's, else the party ledger's state),
--   taxable_value, igst, cgst, sgst, cess, total_tax, invoice_total (the party's line; for a
--   voucher without one, taxable value and tax), is_cancelled, guid.
-- Signs: credit positive, as sales read: a sale positive, a credit note negative; a
-- cancelled voucher has no lines and shows zeros. Order: company, date, voucher_number.
CREATE OR REPLACE VIEW sales_register AS
WITH
    taxed AS
    (
        SELECT company, voucher_guid, sum(taxable_value) AS taxable_value, sum(igst) AS igst, sum(cgst) AS cgst,
               sum(sgst) AS sgst, sum(cess) AS cess
        FROM report_voucher_taxes
        WHERE direction = 'outward'
        GROUP BY company, voucher_guid
    ),
    parties AS
    (
        SELECT company, voucher_guid, sum(amount) AS amount, count() AS lines
        FROM voucher_ledger_entries
        WHERE is_party_ledger = 1 AND base_voucher_type IN ('Sales', 'Credit Note')
        GROUP BY company, voucher_guid
    )
SELECT v.company AS company, v.date AS date, v.voucher_type AS voucher_type, v.base_voucher_type AS base_voucher_type,
       v.voucher_number AS voucher_number, v.reference AS reference, v.party_ledger AS party_ledger,
       if(v.party_gstin != '', v.party_gstin, l.gstin) AS party_gstin,
       if(v.place_of_supply != '', v.place_of_supply, l.state) AS place_of_supply,
       t.taxable_value AS taxable_value, t.igst AS igst, t.cgst AS cgst, t.sgst AS sgst, t.cess AS cess,
       t.igst + t.cgst + t.sgst + t.cess AS total_tax,
       if(p.lines > 0, p.amount, t.taxable_value + total_tax) AS invoice_total,
       v.is_cancelled AS is_cancelled, v.guid AS guid
FROM vouchers AS v
LEFT JOIN taxed AS t ON t.company = v.company AND t.voucher_guid = v.guid
LEFT JOIN parties AS p ON p.company = v.company AND p.voucher_guid = v.guid
LEFT JOIN ledgers AS l ON l.company = v.company AND l.name = v.party_ledger
WHERE v.base_voucher_type IN ('Sales', 'Credit Note');

-- purchase_register: every purchase voucher and debit note, one row each, with the same
-- columns as sales_register (reference holds the supplier's bill number as Tally keeps it).
-- Signs: debit positive, as purchases read: a purchase positive, a debit note negative.
-- Order: company, date, voucher_number.
CREATE OR REPLACE VIEW purchase_register AS
WITH
    taxed AS
    (
        SELECT company, voucher_guid, sum(taxable_value) AS taxable_value, sum(igst) AS igst, sum(cgst) AS cgst,
               sum(sgst) AS sgst, sum(cess) AS cess
        FROM report_voucher_taxes
        WHERE direction = 'inward'
        GROUP BY company, voucher_guid
    ),
    parties AS
    (
        SELECT company, voucher_guid, sum(amount) AS amount, count() AS lines
        FROM voucher_ledger_entries
        WHERE is_party_ledger = 1 AND base_voucher_type IN ('Purchase', 'Debit Note')
        GROUP BY company, voucher_guid
    )
SELECT v.company AS company, v.date AS date, v.voucher_type AS voucher_type, v.base_voucher_type AS base_voucher_type,
       v.voucher_number AS voucher_number, v.reference AS reference, v.party_ledger AS party_ledger,
       if(v.party_gstin != '', v.party_gstin, l.gstin) AS party_gstin,
       if(v.place_of_supply != '', v.place_of_supply, l.state) AS place_of_supply,
       t.taxable_value AS taxable_value, t.igst AS igst, t.cgst AS cgst, t.sgst AS sgst, t.cess AS cess,
       t.igst + t.cgst + t.sgst + t.cess AS total_tax,
       if(p.lines > 0, -p.amount, t.taxable_value + total_tax) AS invoice_total,
       v.is_cancelled AS is_cancelled, v.guid AS guid
FROM vouchers AS v
LEFT JOIN taxed AS t ON t.company = v.company AND t.voucher_guid = v.guid
LEFT JOIN parties AS p ON p.company = v.company AND p.voucher_guid = v.guid
LEFT JOIN ledgers AS l ON l.company = v.company AND l.name = v.party_ledger
WHERE v.base_voucher_type IN ('Purchase', 'Debit Note');

-- gst_summary(from, to): GST from `from` to `to` by direction and rate.
--   company, direction ('outward', 'inward', 'other'; see report_voucher_taxes), gst_rate,
--   vouchers (how many), taxable_value, igst, cgst, sgst, cess, total_tax.
-- Signs as in report_voucher_taxes: outward credit positive (tax collected), inward and
-- other debit positive (tax paid). So, for each kind of tax, inward + other - outward is
-- the movement of that kind's GST ledgers over the range.
-- Order: company, direction, gst_rate.
CREATE OR REPLACE VIEW gst_summary AS
SELECT company, direction, gst_rate, uniqExact(voucher_guid) AS vouchers, sum(taxable) AS taxable_value,
       sum(integrated) AS igst, sum(central) AS cgst, sum(state) AS sgst, sum(extra) AS cess,
       sum(integrated + central + state + extra) AS total_tax
FROM
(
    SELECT company, direction, gst_rate, voucher_guid, taxable_value AS taxable, igst AS integrated, cgst AS central,
           sgst AS state, cess AS extra
    FROM report_voucher_taxes
    WHERE date >= {from:Date32} AND date <= {to:Date32}
)
GROUP BY company, direction, gst_rate;

-- report_outstanding(as_of): what each party under Sundry Debtors or Sundry Creditors owes
-- or is owed on as_of, bill by bill, from the opening bills and the bill allocations dated
-- up to as_of (debit positive).
--   company, party, party_group (its parent), is_debtor, is_creditor,
--   kind: 'Bill', 'Advance' (a bill opened as an advance) or 'On Account',
--   bill_name (empty for On Account), bill_date, credit_days, due_date, amount.
-- A named bill adds up its opening bill and every allocation to its name; its date is the
-- opening bill's, else that of the voucher that made it (New Ref or Advance), else of its
-- first allocation; its credit period is the opening bill's ("30 Days" or a plain number of
-- days; a date written there is the due date). On Account, one row for each: a party's
-- opening balance beyond its opening bills (dated the books' first day), and each ledger
-- line beyond its named allocations (dated the voucher's day); so the rows of a party add
-- up to its balance on as_of, bill-wise or not. Rows that come to zero are left out.
CREATE OR REPLACE VIEW report_outstanding AS
WITH
    parties AS
    (
        SELECT company, ledger, parent, is_debtor, is_creditor, opening_balance
        FROM report_ledgers
        WHERE is_debtor = 1 OR is_creditor = 1
    ),
    pieces AS
    (
        SELECT company, ledger, 'bill' AS piece, bill_name AS bill_key, bill_name, bill_date AS date,
               toUInt8(1) AS opens, is_advance, credit_period, opening_balance AS amount
        FROM ledger_opening_bills
        WHERE (company, ledger) IN (SELECT company, ledger FROM parties)
        UNION ALL
        SELECT company, ledger, 'bill', bill_name, bill_name, date,
               toUInt8(bill_type IN ('New Ref', 'Advance')), toUInt8(bill_type = 'Advance'), '', amount
        FROM voucher_bill_allocations
        WHERE bill_name != '' AND date <= {as_of:Date32} AND (company, ledger) IN (SELECT company, ledger FROM parties)
        UNION ALL
        SELECT e.company, e.ledger, 'line', concat(e.voucher_guid, '/', toString(e.line_no)), '', e.date, 1, 0, '',
               e.amount - a.named
        FROM voucher_ledger_entries AS e
        LEFT JOIN
        (
            SELECT company, voucher_guid, line_no, sum(amount) AS named
            FROM voucher_bill_allocations
            WHERE bill_name != '' AND date <= {as_of:Date32}
            GROUP BY company, voucher_guid, line_no
        ) AS a ON a.company = e.company AND a.voucher_guid = e.voucher_guid AND a.line_no = e.line_no
        WHERE e.date <= {as_of:Date32} AND (e.company, e.ledger) IN (SELECT company, ledger FROM parties)
        UNION ALL
        SELECT p.company, p.ledger, 'opening', '', '', c.books_from, 1, 0, '', p.opening_balance - coalesce(b.total, 0)
        FROM parties AS p
        INNER JOIN companies AS c ON c.company = p.company
        LEFT JOIN
        (
            SELECT company, ledger, sum(opening_balance) AS total FROM ledger_opening_bills GROUP BY company, ledger
        ) AS b ON b.company = p.company AND b.ledger = p.ledger
    ),
    items AS
    (
        SELECT company, ledger, piece, bill_key, any(bill_name) AS name,
               if(countIf(piece = 'bill' AND credit_period != '') > 0, anyIf(date, credit_period != ''),
                  if(countIf(opens = 1) > 0, minIf(date, opens = 1), min(date))) AS made_on,
               anyIf(credit_period, credit_period != '') AS period_text,
               max(is_advance) AS advance, sum(amount) AS total
        FROM pieces
        GROUP BY company, ledger, piece, bill_key
        HAVING total != 0
    )
SELECT i.company AS company, i.ledger AS party, p.parent AS party_group, p.is_debtor AS is_debtor, p.is_creditor AS is_creditor,
       multiIf(i.piece != 'bill', 'On Account', i.advance = 1, 'Advance', 'Bill') AS kind,
       i.name AS bill_name, i.made_on AS bill_date,
       toInt32OrZero(extract(i.period_text, '^\\s*(\\d+)\\s*(?i:days?)?\\s*$')) AS credit_days,
       if(credit_days = 0 AND i.period_text != '' AND parseDateTime64BestEffortOrNull(i.period_text) IS NOT NULL,
          toDate32(assumeNotNull(parseDateTime64BestEffortOrNull(i.period_text))),
          addDays(i.made_on, credit_days)) AS due_date,
       i.total AS amount
FROM items AS i
INNER JOIN parties AS p ON p.company = i.company AND p.ledger = i.ledger;

-- receivables(as_of): the outstanding bills of the parties under Sundry Debtors on as_of.
--   company, as_of, party, party_group, kind ('Bill', 'Advance', 'On Account'), bill_name,
--   bill_date, due_date (bill date plus the credit period), credit_days,
--   outstanding: debit positive, what the party owes (an advance received is negative),
--   age_days (as_of minus bill date), overdue_days (past the due date, 0 when not due),
--   age_bucket by age_days: '0-30', '31-60', '61-90', 'over 90'.
-- The outstanding of a party's rows adds up to its balance on as_of (see report_outstanding).
-- Order: company, party, bill_date, bill_name.
CREATE OR REPLACE VIEW receivables AS
SELECT company, {as_of:Date32} AS as_of, party, party_group, kind, bill_name, bill_date, due_date, credit_days,
       amount AS outstanding,
       dateDiff('day', bill_date, {as_of:Date32}) AS age_days,
       greatest(0, dateDiff('day', due_date, {as_of:Date32})) AS overdue_days,
       multiIf(age_days <= 30, '0-30', age_days <= 60, '31-60', age_days <= 90, '61-90', 'over 90') AS age_bucket
FROM report_outstanding(as_of = {as_of:Date32})
WHERE is_debtor = 1;

-- payables(as_of): the outstanding bills of the parties under Sundry Creditors on as_of,
-- with the columns of receivables, but outstanding credit positive: what is owed to the
-- party (an advance paid to it is negative).
-- Order: company, party, bill_date, bill_name.
CREATE OR REPLACE VIEW payables AS
SELECT company, {as_of:Date32} AS as_of, party, party_group, kind, bill_name, bill_date, due_date, credit_days,
       -amount AS outstanding,
       dateDiff('day', bill_date, {as_of:Date32}) AS age_days,
       greatest(0, dateDiff('day', due_date, {as_of:Date32})) AS overdue_days,
       multiIf(age_days <= 30, '0-30', age_days <= 60, '31-60', age_days <= 90, '61-90', 'over 90') AS age_bucket
FROM report_outstanding(as_of = {as_of:Date32})
WHERE is_creditor = 1;

-- stock_summary(as_of): the stock on as_of, by item and godown.
--   company, as_of, valued_at (the day of Tally's valuation used: the latest month end, or
--   last day exported, on or before as_of; the day before the books' first day for the
--   opening stock), stock_item, stock_group (the item's parent), category, unit (its base
--   unit), godown, quantity (inward positive), rate (the item's valuation rate), value
--   (debit positive, like a holding).
-- Each item's quantity and value are Tally's own on valued_at (the month-end closing rows,
-- or the items' opening figures), so the rows of an item add up to them. They are split
-- over the godowns by the opening batches and the batch allocations up to valued_at (a
-- transfer's lines move the quantity from one godown to the other); what the allocations
-- do not place stays on a row with an empty godown. The value goes to the godowns in
-- proportion to their quantity, the paise of rounding to the largest.
-- Order: company, stock_group, stock_item, godown.
CREATE OR REPLACE VIEW stock_summary AS
WITH
    valued AS
    (
        SELECT v.company AS company, max(v.valued_at) AS valued_at, any(c.books_from) AS books_from
        FROM report_stock_values AS v
        INNER JOIN companies AS c ON c.company = v.company
        WHERE v.valued_at <= {as_of:Date32}
        GROUP BY v.company
    ),
    items AS
    (
        SELECT d.company AS company, d.valued_at AS valued_at, m.stock_item AS stock_item,
               argMax(m.closing_quantity, m.valued_from) AS quantity, argMax(m.closing_rate, m.valued_from) AS rate,
               argMax(m.closing_value, m.valued_from) AS value
        FROM valued AS d
        INNER JOIN stock_item_monthly_closing AS m ON m.company = d.company AND m.as_of = d.valued_at
        WHERE d.valued_at >= d.books_from
        GROUP BY d.company, d.valued_at, m.stock_item
        UNION ALL
        SELECT d.company, d.valued_at, s.name, s.opening_quantity, s.opening_rate, s.opening_value
        FROM valued AS d
        INNER JOIN stock_items AS s ON s.company = d.company
        WHERE d.valued_at < d.books_from AND (s.opening_quantity != 0 OR s.opening_value != 0)
    ),
    placed AS
    (
        SELECT company, stock_item, godown, opening_quantity AS quantity
        FROM stock_item_opening_batches
        UNION ALL
        SELECT b.company, b.stock_item, b.godown, b.quantity
        FROM voucher_batch_allocations AS b
        INNER JOIN valued AS d ON d.company = b.company
        WHERE b.date <= d.valued_at
    ),
    godowns AS
    (
        SELECT company, stock_item, godown, sum(quantity) AS quantity
        FROM
        (
            SELECT company, stock_item, godown, quantity FROM placed
            UNION ALL
            SELECT company, stock_item, '', -quantity FROM placed
            UNION ALL
            SELECT company, stock_item, '', quantity FROM items
        )
        GROUP BY company, stock_item, godown
    ),
    shared AS
    (
        SELECT i.company AS company, i.valued_at AS valued_at, i.stock_item AS stock_item, g.godown AS godown,
               g.quantity AS quantity, i.rate AS rate, i.quantity AS item_quantity, i.value AS item_value,
               row_number() OVER (PARTITION BY i.company, i.stock_item ORDER BY abs(g.quantity) DESC, g.godown = '' DESC, g.godown) AS largest,
               if(i.quantity = 0, if(largest = 1, i.value, 0),
                  toDecimal64(round(toFloat64(i.value) * toFloat64(g.quantity) / toFloat64(i.quantity), 2), 2)) AS share
        FROM items AS i
        INNER JOIN godowns AS g ON g.company = i.company AND g.stock_item = i.stock_item
    ),
    settled AS
    (
        SELECT *, share + if(largest = 1, item_value - sum(share) OVER (PARTITION BY company, stock_item), 0) AS value
        FROM shared
    )
SELECT s.company AS company, {as_of:Date32} AS as_of, s.valued_at AS valued_at, s.stock_item AS stock_item,
       t.parent AS stock_group, t.category AS category, t.base_unit AS unit, s.godown AS godown,
       s.quantity AS quantity, s.rate AS rate, toDecimal128(s.value, 2) AS value
FROM settled AS s
LEFT JOIN stock_items AS t ON t.company = s.company AND t.name = s.stock_item
WHERE s.quantity != 0 OR s.value != 0;
