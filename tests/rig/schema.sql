-- Tables of the local test backend (tests/rig/backend.py).
--
-- Each backend schema is its own sqlite database, attached under the schema's
-- name, so "vantle.meter_registry" below names the table meter_registry of the
-- database attached as vantle. A REFERENCES clause always points into the same
-- database, that is the same schema.
--
-- Column types are the kinds the backend knows how to read and write:
--   TEXT          text
--   INTEGER       whole number
--   REAL          floating-point number
--   BOOLEAN       true/false, kept as 1/0
--   NUMERIC_TEXT  exact decimal kept as its text ("12.50"), sent as a JSON number
--   JSON_TEXT     any JSON value kept as JSON text, sent parsed
-- Text keys default to a random hex id, as gen_random_uuid() would give one.

-- ---------------------------------------------------------------- vantle ----

CREATE TABLE IF NOT EXISTS vantle.escos (
    id   TEXT PRIMARY KEY NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    code TEXT,
    name TEXT
);

CREATE TABLE IF NOT EXISTS vantle.meter_registry (
    id                                  TEXT PRIMARY KEY NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    serial                              TEXT,
    mode                                TEXT,
    hardware                            TEXT,
    esco                                TEXT REFERENCES escos (id),
    name                                TEXT,
    single_meter_app                    BOOLEAN,
    firmware_version                    TEXT,
    prepay_enabled                      BOOLEAN,
    daylight_savings_correction_enabled BOOLEAN,
    -- latest metric values, for a syncer base that keeps them on the meter row
    import_a                            JSON_TEXT,
    import_b                            JSON_TEXT,
    export_a                            JSON_TEXT,
    export_b                            JSON_TEXT,
    voltage                             JSON_TEXT,
    "3p_voltage_l1"                     JSON_TEXT,
    "3p_voltage_l2"                     JSON_TEXT,
    "3p_voltage_l3"                     JSON_TEXT,
    clock_time_diff_seconds             INTEGER,
    clock_time_diff_synced_at           TEXT,
    balance                             JSON_TEXT,
    backlight                           TEXT,
    load_switch                         TEXT,
    tariffs_active                      JSON_TEXT,
    tariffs_future                      JSON_TEXT,
    csq                                 JSON_TEXT,
    created_at                          TEXT,
    updated_at                          TEXT
);

-- Which syncers run, by class name and run frequency. meter_id, value and
-- updated_at are free for a syncer base that keeps one value row per meter.
CREATE TABLE IF NOT EXISTS vantle.meter_metrics (
    id            INTEGER PRIMARY KEY,
    name          TEXT NOT NULL,
    run_frequency TEXT,
    enabled       BOOLEAN,
    meter_id      TEXT REFERENCES meter_registry (id),
    value         JSON_TEXT,
    updated_at    TEXT
);

CREATE TABLE IF NOT EXISTS vantle.meter_event_log (
    id         INTEGER PRIMARY KEY,
    meter_id   TEXT NOT NULL REFERENCES meter_registry (id),
    timestamp  TEXT NOT NULL,
    event_type INTEGER NOT NULL,
    event_set  JSON_TEXT,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now')),
    UNIQUE (meter_id, timestamp, event_type)
);

-- Metric values read from the meters by the syncers (tarv_dedivo.sync.syncer_base):
-- one row per metric per sync, so the table keeps the history; a meter's current
-- value of a metric is its row with the newest read_at (ISO 8601, UTC).
CREATE TABLE IF NOT EXISTS vantle.meter_metric_values (
    id       INTEGER PRIMARY KEY,
    meter_id TEXT NOT NULL REFERENCES meter_registry (id),
    name     TEXT NOT NULL,
    value    JSON_TEXT,
    read_at  TEXT NOT NULL
);

-- ---------------------------------------------------------------- tenvar ----

CREATE TABLE IF NOT EXISTS tenvar.escos (
    id   TEXT PRIMARY KEY NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    code TEXT,
    name TEXT
);

CREATE TABLE IF NOT EXISTS tenvar.wallets (
    id              TEXT PRIMARY KEY NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    balance         NUMERIC_TEXT,
    minimum_balance NUMERIC_TEXT,
    target_balance  NUMERIC_TEXT,
    auto_topup      BOOLEAN
);

-- A meter points at its wallet: meters(..., wallets(...)) embeds one wallet
-- object (or null) per meter.
CREATE TABLE IF NOT EXISTS tenvar.meters (
    id      TEXT PRIMARY KEY NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    serial  TEXT,
    balance NUMERIC_TEXT,
    wallet  TEXT REFERENCES wallets (id),
    esco    TEXT REFERENCES escos (id),
    name    TEXT
);

CREATE TABLE IF NOT EXISTS tenvar.properties (
    id           TEXT PRIMARY KEY NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    esco         TEXT REFERENCES escos (id),
    supply_meter TEXT REFERENCES meters (id),
    name         TEXT
);

CREATE TABLE IF NOT EXISTS tenvar.topups (
    id         TEXT PRIMARY KEY NOT NULL DEFAULT (lower(hex(randomblob(16)))),
    meter      TEXT REFERENCES meters (id),
    token      TEXT,
    status     TEXT,
    notes      TEXT,
    used_at    TEXT,
    updated_at TEXT,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'))
);
