"""A local stand-in for the Supabase backend, speaking PostgREST over sqlite.

The jobs talk to the backend only through the ``supabase`` client and its
PostgREST query chain. ``Backend`` serves that same HTTP interface on
127.0.0.1 (never another address) from a ``ThreadingHTTPServer`` over one
sqlite connection, so the real client library can be pointed at it unchanged::

    with Backend() as backend:
        backend.seed("vantle", "escos", [{"id": "e1", "code": "ACME"}])
        client = create_client(backend.url, backend.anon_key, options)
        ...
        assert backend.rows("vantle", "escos")[0]["code"] == "ACME"

Layout
    sqlite has no schemas, so each backend schema (``vantle``, ``tenvar``) is a
    sqlite database of its own, attached to the connection under the schema's
    name; ``tests/rig/schema.sql`` creates the tables of both with
    schema-qualified names (``vantle.meter_registry``). The databases live in
    memory, or in ``<data_dir>/<schema>.sqlite`` when a data folder is given.
    Foreign keys are enforced, as PostgreSQL does.

Column kinds (the declared types of schema.sql)
    TEXT, INTEGER, REAL; BOOLEAN (stored 1/0, sent as true/false);
    NUMERIC_TEXT (an exact decimal stored as its text, sent as a JSON number
    with its digits, e.g. 12.50); JSON_TEXT (any JSON value, stored as JSON
    text and sent parsed). Values written are converted the way PostgreSQL
    reads a JSON body: a scalar is taken by its text and cast to the column's
    kind, so 5 into a text column stores "5" and "abc" into an integer column
    is refused with 400 / 22P02.

Authorisation
    Every request under /rest/v1 must carry the header ``apikey`` equal to the
    anon key, and ``Authorization: Bearer <role key of the addressed schema>``
    (``role_keys["vantle"]`` or ``role_keys["tenvar"]``). A wrong or missing
    apikey, a missing bearer, a bearer holding the anon key or the role key of
    the other schema: 401 with a PostgREST error body. The system always sends
    a role key, so the anon key alone never authorises anything here.

Requests
    ``/rest/v1/<table>``; the schema comes from ``Accept-Profile`` (GET, HEAD)
    or ``Content-Profile`` (POST, PATCH, DELETE), "vantle" when absent. An
    unknown schema gives 406 (PGRST106), an unknown table 404 (42P01).

    GET/HEAD: ``select`` with columns, ``*``, ``alias:column``, embedded
    resources ``table(cols)`` / ``alias:table!hint(cols)`` resolved through
    foreign keys in either direction (many-to-one: an object or null;
    one-to-many: a list; ``!inner`` drops rows without a match; a foreign-key
    column name also names its many-to-one embed); filters ``col=[not.]op.value``
    with eq, neq, gt, gte, lt, lte, like, ilike (``*`` or ``%`` any run, ``_``
    one character), ``in.(a,b,"c,d")`` and ``is.null|not_null|true|false``;
    ``order=col.asc|desc[.nullsfirst|.nullslast],...`` with PostgreSQL's null
    placement by default; ``limit``; ``offset``; ``Prefer: count=exact``
    (Content-Range ``first-last/total``); ``Accept:
    application/vnd.pgrst.object+json`` for one object. Rows read without an
    order come back in insertion order, which PostgreSQL does not promise.

    POST inserts an object or a list (an empty list inserts nothing), honouring
    ``columns`` and ``Prefer: missing=default``; ``Prefer:
    resolution=merge-duplicates|ignore-duplicates`` with ``on_conflict`` (the
    primary key when absent) makes it an upsert. PATCH updates the rows its
    filters match; PATCH and DELETE without a filter are refused ("requires a
    WHERE clause"), as Supabase does. ``Prefer: return=representation`` answers
    the written rows shaped by ``select``; otherwise 201 (POST) or 204.

    Not served: ``or``/``and`` trees, filters, order or limits on embedded
    resources, casts, JSON paths, spreads, RPC, ranges given by header.
    They are refused with 400 (PGRST100) instead of being ignored.

Errors have PostgREST's shape ``{"code", "message", "details", "hint"}``:
unique violation 409/23505, foreign key 409/23503, not null 400/23502, bad
value 400/22P02, unknown column 400/42703, unknown column in a body
400/PGRST204, an on_conflict without a matching constraint 400/42P10. An
unexpected fault answers 500 and the server goes on serving.

Every request is recorded (``Backend.requests``) with its method, path, query
pairs, lower-cased headers, JSON body and answer status.

Also a program: ``python -m tests.rig.backend [--port N] [--seed FILE.json]
[--anon-key K] [--vantle-key K] [--tenvar-key K] [--data-dir DIR]`` prints the
environment lines ``SUPABASE_URL=...``, ``SUPABASE_ANON_KEY=...``,
``VANTLE_ROLE_KEY=...`` and ``PUBLIC_BACKEND_ROLE_KEY=...`` and serves until
interrupted. The seed file maps schema -> table -> list of rows.
"""

from __future__ import annotations

import argparse
import functools
import json
import re
import signal
import socket
import sqlite3
import sys
import threading
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

SCHEMAS = ("vantle", "tenvar")
DEFAULT_SCHEMA = SCHEMAS[0]
SCHEMA_FILE = Path(__file__).with_name("schema.sql")

DEFAULT_ANON_KEY = "rig-anon-key"
DEFAULT_ROLE_KEYS = {"vantle": "rig-vantle-role-key", "tenvar": "rig-tenvar-role-key"}
ROLE_KEY_ENV = {"vantle": "VANTLE_ROLE_KEY", "tenvar": "PUBLIC_BACKEND_ROLE_KEY"}

REST_PREFIX = "/rest/v1/"
SINGLE_OBJECT = "application/vnd.pgrst.object+json"

# Query parameters that are not filters.
_RESERVED_PARAMS = {"select", "order", "limit", "offset", "on_conflict", "columns"}


# ------------------------------------------------------------------ errors --


class ApiError(Exception):
    """An answer in PostgREST's error shape."""

    def __init__(
        self,
        status: int,
        code: str,
        message: str,
        details: Any = None,
        hint: Any = None,
    ) -> None:
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.details = details
        self.hint = hint

    def body(self) -> dict[str, Any]:
        return {
            "code": self.code,
            "message": self.message,
            "details": self.details,
            "hint": self.hint,
        }


def _unsupported(what: str) -> ApiError:
    return ApiError(400, "PGRST100", f"{what} is not supported by the test backend")


def _sqlite_error(exc: sqlite3.Error) -> ApiError:
    text = str(exc)
    if isinstance(exc, sqlite3.IntegrityError):
        if text.startswith("UNIQUE constraint failed"):
            return ApiError(
                409, "23505", "duplicate key value violates unique constraint", text
            )
        if text.startswith("FOREIGN KEY constraint failed"):
            return ApiError(409, "23503", "violates foreign key constraint", text)
        if text.startswith("NOT NULL constraint failed"):
            return ApiError(400, "23502", "null value violates not-null constraint", text)
        if text.startswith("CHECK constraint failed"):
            return ApiError(400, "23514", "violates check constraint", text)
    if "ON CONFLICT clause does not match" in text:
        return ApiError(
            400,
            "42P10",
            "there is no unique or exclusion constraint matching the on_conflict columns",
            text,
        )
    return ApiError(400, "XX000", text)


# ------------------------------------------------------------------ values --


def json_text(value: Any) -> str:
    """JSON text of a value; decimals keep their digits (12.50 stays 12.50)."""
    if isinstance(value, Decimal):
        if not value.is_finite():
            return "null"
        return str(value)
    if isinstance(value, Mapping):
        return (
            "{"
            + ",".join(f"{json.dumps(str(k))}:{json_text(v)}" for k, v in value.items())
            + "}"
        )
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(json_text(v) for v in value) + "]"
    return json.dumps(value, allow_nan=False)


_NUMBER = re.compile(r"\s*[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\s*\Z")
_WHOLE = re.compile(r"\s*[+-]?\d+\s*\Z")
_TRUE_TEXTS = {"true", "t", "yes", "y", "on", "1"}
_FALSE_TEXTS = {"false", "f", "no", "n", "off", "0"}
_KINDS = {
    "TEXT": "text",
    "INTEGER": "integer",
    "REAL": "real",
    "BOOLEAN": "boolean",
    "NUMERIC_TEXT": "numeric",
    "JSON_TEXT": "json",
}
_KIND_TYPE_NAMES = {
    "text": "text",
    "integer": "integer",
    "real": "double precision",
    "boolean": "boolean",
    "numeric": "numeric",
    "json": "jsonb",
}


def _scalar_text(value: Any) -> str:
    """The text PostgreSQL casts when a JSON value lands in a non-JSON column."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value != value:
        return "NaN"
    return json_text(value)


def _bad_value(column: Column, text: str) -> ApiError:
    return ApiError(
        400,
        "22P02",
        f'invalid input syntax for type {_KIND_TYPE_NAMES[column.kind]}: "{text}"',
    )


def _cast_text(column: Column, text: str) -> Any:
    """Cast one text to the stored form of the column's kind."""
    kind = column.kind
    if kind == "text":
        return text
    if kind == "integer":
        if not _WHOLE.match(text):
            raise _bad_value(column, text)
        number = int(text)
        if not -(2**63) <= number < 2**63:
            raise ApiError(400, "22003", f'value "{text}" is out of range for type bigint')
        return number
    if kind == "real":
        if not _NUMBER.match(text):
            raise _bad_value(column, text)
        return float(text)
    if kind == "numeric":
        if not _NUMBER.match(text):
            raise _bad_value(column, text)
        return str(Decimal(text.strip()))
    if kind == "boolean":
        lowered = text.strip().lower()
        if lowered in _TRUE_TEXTS:
            return 1
        if lowered in _FALSE_TEXTS:
            return 0
        raise _bad_value(column, text)
    # json: the text must itself be JSON
    try:
        return json_text(json.loads(text, parse_float=Decimal))
    except ValueError:
        raise _bad_value(column, text) from None


def to_db(column: Column, value: Any) -> Any:
    """Stored form of a value written into the column."""
    if value is None:
        return None
    if column.kind == "json":
        try:
            return json_text(value)
        except (TypeError, ValueError):
            raise _bad_value(column, repr(value)) from None
    if isinstance(value, float) and value in (float("inf"), float("-inf")):
        raise _bad_value(column, repr(value))
    return _cast_text(column, _scalar_text(value))


def from_db(column: Column, raw: Any) -> Any:
    """Value of a stored field as the client receives it (before JSON)."""
    if raw is None:
        return None
    kind = column.kind
    if kind == "boolean" and raw in (0, 1):
        return bool(raw)
    if kind == "numeric":
        try:
            return Decimal(str(raw))
        except InvalidOperation:
            return raw
    if kind == "json" and isinstance(raw, str):
        try:
            return json.loads(raw, parse_float=Decimal)
        except ValueError:
            return raw
    return raw


# ----------------------------------------------------------------- catalog --


def quote_ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


@dataclass(frozen=True)
class Column:
    name: str
    kind: str

    @property
    def sql(self) -> str:
        """The column as an operand of comparisons and ordering."""
        if self.kind == "numeric":
            return f"CAST({quote_ident(self.name)} AS REAL)"
        return quote_ident(self.name)


@dataclass(frozen=True)
class ForeignKey:
    columns: tuple[str, ...]
    ref_table: str
    ref_columns: tuple[str, ...]


@dataclass
class Table:
    schema: str
    name: str
    columns: dict[str, Column]
    primary_key: tuple[str, ...]
    foreign_keys: list[ForeignKey]

    @property
    def sql(self) -> str:
        return f"{quote_ident(self.schema)}.{quote_ident(self.name)}"

    def column(self, name: str) -> Column:
        try:
            return self.columns[name]
        except KeyError:
            if "." in name or "->" in name:
                raise _unsupported(f"the column reference '{name}'") from None
            raise ApiError(
                400, "42703", f"column {self.name}.{name} does not exist"
            ) from None

    def body_column(self, name: str) -> Column:
        if name not in self.columns:
            raise ApiError(
                400,
                "PGRST204",
                f"Could not find the '{name}' column of '{self.name}' in the schema cache",
            )
        return self.columns[name]


@dataclass(frozen=True)
class Relationship:
    many: bool  # one-to-many: the embed is a list
    parent_columns: tuple[str, ...]
    target: Table
    target_columns: tuple[str, ...]


def _load_catalog(conn: sqlite3.Connection) -> dict[str, dict[str, Table]]:
    catalog: dict[str, dict[str, Table]] = {}
    for schema in SCHEMAS:
        qs = quote_ident(schema)
        names = [
            row[0]
            for row in conn.execute(
                f"SELECT name FROM {qs}.sqlite_master "
                "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"
            )
        ]
        tables: dict[str, Table] = {}
        for name in names:
            qt = quote_ident(name)
            columns: dict[str, Column] = {}
            pk: list[tuple[int, str]] = []
            for _cid, cname, ctype, _notnull, _default, pk_index in conn.execute(
                f"PRAGMA {qs}.table_info({qt})"
            ):
                kind = _KINDS.get(ctype.upper())
                if kind is None:
                    raise ValueError(f"{schema}.{name}.{cname}: unknown column type {ctype!r}")
                columns[cname] = Column(cname, kind)
                if pk_index:
                    pk.append((pk_index, cname))
            groups: dict[int, list[tuple[int, str, str, str | None]]] = {}
            for fk_id, seq, ref_table, from_col, to_col, *_rest in conn.execute(
                f"PRAGMA {qs}.foreign_key_list({qt})"
            ):
                groups.setdefault(fk_id, []).append((seq, ref_table, from_col, to_col))
            fks = []
            for parts in groups.values():
                parts.sort()
                fks.append(
                    ForeignKey(
                        tuple(p[2] for p in parts),
                        parts[0][1],
                        tuple(p[3] or "" for p in parts),
                    )
                )
            tables[name] = Table(
                schema, name, columns, tuple(c for _, c in sorted(pk)), fks
            )
        # a reference without named columns points at the primary key
        for table in tables.values():
            for i, fk in enumerate(table.foreign_keys):
                if "" in fk.ref_columns and fk.ref_table in tables:
                    table.foreign_keys[i] = ForeignKey(
                        fk.columns, fk.ref_table, tables[fk.ref_table].primary_key
                    )
        catalog[schema] = tables
    return catalog


# ------------------------------------------------------------------ select --


@dataclass
class SelectItem:
    name: str = "*"
    alias: str | None = None
    hints: list[str] = field(default_factory=list)
    children: list[SelectItem] | None = None  # None: a column, not an embed

    @property
    def key(self) -> str:
        return self.alias or self.name


_BARE_IDENT = re.compile(r'[^,()!:"\s]+')


def _strip_blanks(text: str) -> str:
    """Drop whitespace outside double quotes, as PostgREST clients do."""
    out, quoted = [], False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        if ch.isspace() and not quoted:
            continue
        out.append(ch)
    return "".join(out)


class _SelectParser:
    def __init__(self, text: str) -> None:
        self.source = text
        self.text = _strip_blanks(text)
        self.pos = 0

    def fail(self, why: str) -> ApiError:
        return ApiError(
            400,
            "PGRST100",
            f'"failed to parse select parameter ({self.source})"',
            f"{why} at position {self.pos}",
        )

    def parse(self) -> list[SelectItem]:
        items = self.items()
        if self.pos != len(self.text):
            raise self.fail(f"unexpected {self.text[self.pos]!r}")
        return items

    def at(self, token: str) -> bool:
        return self.text.startswith(token, self.pos)

    def items(self) -> list[SelectItem]:
        items = [self.item()]
        while self.at(","):
            self.pos += 1
            items.append(self.item())
        return items

    def item(self) -> SelectItem:
        if self.at("*"):
            self.pos += 1
            return SelectItem()
        if self.at("..."):
            raise _unsupported("spreading an embedded resource")
        item = SelectItem(name=self.ident())
        if self.at(":") and not self.at("::"):
            self.pos += 1
            item.alias, item.name = item.name, self.ident()
        while self.at("!"):
            self.pos += 1
            item.hints.append(self.ident())
        if self.at("("):
            self.pos += 1
            item.children = [] if self.at(")") else self.items()
            if not self.at(")"):
                raise self.fail("expected ')'")
            self.pos += 1
        if self.at("::"):
            raise _unsupported("casting in select")
        return item

    def ident(self) -> str:
        if self.at('"'):
            end = self.pos + 1
            chars = []
            while end < len(self.text):
                ch = self.text[end]
                if ch == "\\" and end + 1 < len(self.text):
                    chars.append(self.text[end + 1])
                    end += 2
                    continue
                if ch == '"':
                    self.pos = end + 1
                    return "".join(chars)
                chars.append(ch)
                end += 1
            raise self.fail("unterminated quoted name")
        match = _BARE_IDENT.match(self.text, self.pos)
        if not match:
            raise self.fail("expected a name")
        self.pos = match.end()
        return match.group()


def parse_select(text: str) -> list[SelectItem]:
    return _SelectParser(text).parse()


@dataclass
class _Plan:
    """A resolved select: what to output for each row of one table."""

    table: Table
    entries: list[tuple]  # ("star",) | ("col", key, Column) | ("embed", key, Relationship, _Plan, inner)

    @property
    def has_inner(self) -> bool:
        return any(e[0] == "embed" and e[4] for e in self.entries)


def _find_relationship(
    tables: dict[str, Table], parent: Table, name: str, hints: list[str]
) -> Relationship:
    fk_hints = [h for h in hints if h not in ("inner", "left")]
    candidates: list[tuple[Relationship, set[str]]] = []
    target = tables.get(name)
    if target is not None:
        for fk in parent.foreign_keys:
            if fk.ref_table == target.name:
                rel = Relationship(False, fk.columns, target, fk.ref_columns)
                candidates.append((rel, set(fk.columns)))
        for fk in target.foreign_keys:
            if fk.ref_table == parent.name:
                rel = Relationship(True, fk.ref_columns, target, fk.columns)
                candidates.append((rel, set(fk.columns)))
    else:
        # a foreign-key column of the parent names its many-to-one embed
        for fk in parent.foreign_keys:
            if fk.columns == (name,) and fk.ref_table in tables:
                rel = Relationship(False, fk.columns, tables[fk.ref_table], fk.ref_columns)
                candidates.append((rel, set(fk.columns)))
    for hint in fk_hints:
        candidates = [c for c in candidates if hint in c[1]]
    if not candidates:
        raise ApiError(
            400,
            "PGRST200",
            f"Could not find a relationship between '{parent.name}' and '{name}' in the schema cache",
        )
    if len(candidates) > 1:
        raise ApiError(
            300,
            "PGRST201",
            f"Could not embed because more than one relationship was found for '{parent.name}' and '{name}'",
            hint="Add a !hint naming the foreign key column",
        )
    return candidates[0][0]


def _plan(tables: dict[str, Table], table: Table, items: list[SelectItem]) -> _Plan:
    entries: list[tuple] = []
    for item in items:
        if item.children is None:
            if item.name == "*":
                entries.append(("star",))
            else:
                if item.hints:
                    raise _unsupported("a '!' hint on a column")
                entries.append(("col", item.key, table.column(item.name)))
            continue
        rel = _find_relationship(tables, table, item.name, item.hints)
        entries.append(
            ("embed", item.key, rel, _plan(tables, rel.target, item.children), "inner" in item.hints)
        )
    return _Plan(table, entries)


# ----------------------------------------------------------------- filters --


def _split_outside_quotes(text: str, sep: str = ",") -> list[str]:
    parts, current, quoted, escaped = [], [], False, False
    for ch in text:
        if escaped:
            escaped = False
        elif quoted and ch == "\\":
            escaped = True
        elif ch == '"':
            quoted = not quoted
        elif ch == sep and not quoted:
            parts.append("".join(current))
            current = []
            continue
        current.append(ch)
    parts.append("".join(current))
    return parts


def _unquote_value(text: str) -> str:
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return re.sub(r"\\(.)", r"\1", text[1:-1])
    return text


@functools.lru_cache(maxsize=256)
def _like_regex(pattern: str, fold_case: bool) -> re.Pattern[str]:
    out, i = [], 0
    while i < len(pattern):
        ch = pattern[i]
        if ch == "\\" and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        out.append(".*" if ch in "%*" else "." if ch == "_" else re.escape(ch))
        i += 1
    return re.compile("".join(out), re.DOTALL | (re.IGNORECASE if fold_case else 0))


def _sql_like(value: Any, pattern: str, fold_case: int) -> int | None:
    if value is None or pattern is None:
        return None
    return int(_like_regex(pattern, bool(fold_case)).fullmatch(str(value)) is not None)


_COMPARISONS = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<="}


def _operand(column: Column, text: str) -> Any:
    stored = _cast_text(column, text)
    return float(stored) if column.kind == "numeric" else stored


def _filter_sql(table: Table, key: str, value: str) -> tuple[str, list[Any]]:
    column = table.column(_unquote_value(key))
    negate = value.startswith("not.")
    if negate:
        value = value[4:]
    op, dot, operand = value.partition(".")
    if not dot:
        raise ApiError(400, "PGRST100", f'"failed to parse filter ({value})"')
    params: list[Any] = []
    if op in _COMPARISONS:
        sql = f"{column.sql} {_COMPARISONS[op]} ?"
        params.append(_operand(column, operand))
    elif op in ("like", "ilike"):
        sql = f"rig_like({quote_ident(column.name)}, ?, {int(op == 'ilike')})"
        params.append(operand)
    elif op == "in":
        if not (operand.startswith("(") and operand.endswith(")")):
            raise ApiError(400, "PGRST100", f'"failed to parse filter (in.{operand})"')
        inner = operand[1:-1]
        values = [] if inner == "" else [_unquote_value(v) for v in _split_outside_quotes(inner)]
        params.extend(_operand(column, v) for v in values)
        sql = f"{column.sql} IN ({', '.join('?' * len(values))})"
    elif op == "is":
        tests = {
            "null": "IS NULL",
            "unknown": "IS NULL",
            "not_null": "IS NOT NULL",
            "true": "IS TRUE",
            "false": "IS FALSE",
        }
        if operand.lower() not in tests:
            raise ApiError(400, "PGRST100", f'"failed to parse filter (is.{operand})"')
        sql = f"{quote_ident(column.name)} {tests[operand.lower()]}"
    else:
        raise _unsupported(f"the filter operator '{op}'")
    return (f"NOT ({sql})" if negate else sql), params


def _where(table: Table, params: list[tuple[str, str]]) -> tuple[str, list[Any]]:
    clauses, values = [], []
    for key, value in params:
        if key in _RESERVED_PARAMS:
            continue
        if key in ("or", "and", "not.or", "not.and") or key.endswith((".or", ".and")):
            raise _unsupported(f"the '{key}' filter")
        sql, args = _filter_sql(table, key, value)
        clauses.append(sql)
        values.extend(args)
    return (" WHERE " + " AND ".join(clauses) if clauses else ""), values


def _order_sql(table: Table, text: str) -> str:
    terms = []
    for term in _split_outside_quotes(text):
        if "(" in term:
            raise _unsupported("ordering by an embedded resource")
        name, *mods = term.split(".")
        column = table.column(_unquote_value(name))
        direction, nulls = "ASC", None
        for mod in mods:
            if mod in ("asc", "desc"):
                direction = mod.upper()
            elif mod in ("nullsfirst", "nullslast"):
                nulls = "FIRST" if mod == "nullsfirst" else "LAST"
            else:
                raise ApiError(400, "PGRST100", f'"failed to parse order ({text})"')
        if nulls is None:  # PostgreSQL: nulls sort as if larger than any value
            nulls = "LAST" if direction == "ASC" else "FIRST"
        terms.append(f"{column.sql} {direction} NULLS {nulls}")
    return " ORDER BY " + ", ".join(terms)


def _count_param(params: dict[str, str], name: str) -> int | None:
    if name not in params:
        return None
    text = params[name]
    if not text.isdigit():
        raise ApiError(400, "PGRST100", f'"failed to parse {name} parameter ({text})"')
    return int(text)


# ----------------------------------------------------------------- records --


@dataclass(frozen=True)
class RecordedRequest:
    """One request as the backend received it."""

    method: str
    path: str
    params: list[tuple[str, str]]
    headers: dict[str, str]
    json: Any
    status: int

    @property
    def table(self) -> str | None:
        if self.path.startswith(REST_PREFIX):
            return unquote(self.path[len(REST_PREFIX) :]) or None
        return None

    def param(self, name: str, default: str | None = None) -> str | None:
        """The first value of a query parameter."""
        for key, value in self.params:
            if key == name:
                return value
        return default


def _prefer(headers: Mapping[str, str]) -> dict[str, str]:
    prefs: dict[str, str] = {}
    for part in headers.get("prefer", "").split(","):
        key, _, value = part.strip().partition("=")
        if key:
            prefs[key.lower()] = value.strip()
    return prefs


# ------------------------------------------------------------------ server --


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rig-postgrest"
    timeout = 60  # an idle keep-alive connection ends after this

    server: _Server

    def setup(self) -> None:
        super().setup()
        # answers are written in two parts; don't let Nagle hold the second back
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.track(self, True)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.track(self, False)

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _serve(self) -> None:
        try:
            body = self._read_body()
            headers = {k.lower(): v for k, v in self.headers.items()}
            status, extra, payload = self.server.backend._handle(
                self.command, self.path, headers, body
            )
        except Exception as exc:  # the handler thread must survive any fault
            status, extra = 500, {}
            payload = json_text(ApiError(500, "XX000", f"test backend fault: {exc!r}").body())
        data = b"" if payload is None else payload.encode("utf-8")
        self.send_response(status)
        if payload is not None:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        for name, value in extra.items():
            self.send_header(name, value)
        self.send_header("Content-Length", "0" if self.command == "HEAD" else str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and data:
            self.wfile.write(data)

    do_GET = do_HEAD = do_POST = do_PATCH = do_DELETE = do_PUT = do_OPTIONS = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, backend: Backend, port: int) -> None:
        self.backend = backend
        self._open: dict[_Handler, threading.Thread] = {}
        self._open_lock = threading.Lock()
        super().__init__(("127.0.0.1", port), _Handler)

    def track(self, handler: _Handler, opened: bool) -> None:
        with self._open_lock:
            if opened:
                self._open[handler] = threading.current_thread()
            else:
                self._open.pop(handler, None)

    def close_connections(self) -> None:
        with self._open_lock:
            open_now = list(self._open.items())
        for handler, _thread in open_now:
            try:
                handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for _handler, thread in open_now:
            if thread is not threading.current_thread():
                thread.join(timeout=5)

    def handle_error(self, request: Any, client_address: Any) -> None:
        exc = sys.exc_info()[1]
        if isinstance(exc, OSError):  # the client went away
            return
        super().handle_error(request, client_address)


# ----------------------------------------------------------------- backend --


def _check_keys(keys: Mapping[str, str] | None) -> tuple[str, dict[str, str]]:
    keys = dict(keys or {})
    unknown = set(keys) - {"anon", *SCHEMAS}
    if unknown:
        raise ValueError(f"unknown key names {sorted(unknown)}; use 'anon', 'vantle', 'tenvar'")
    for name, value in keys.items():
        if not isinstance(value, str) or not value:
            raise ValueError(f"key {name!r} must be a non-empty text")
    anon = keys.get("anon", DEFAULT_ANON_KEY)
    roles = {schema: keys.get(schema, DEFAULT_ROLE_KEYS[schema]) for schema in SCHEMAS}
    return anon, roles


def _open_database(data_dir: str | Path | None, schema_file: Path) -> sqlite3.Connection:
    conn = sqlite3.connect(":memory:", check_same_thread=False, isolation_level=None)
    try:
        conn.execute("PRAGMA foreign_keys = ON")
        conn.create_function("rig_like", 3, _sql_like, deterministic=True)
        for schema in SCHEMAS:
            if data_dir is None:
                target = ":memory:"
            else:
                Path(data_dir).mkdir(parents=True, exist_ok=True)
                target = str(Path(data_dir) / f"{schema}.sqlite")
            conn.execute(f"ATTACH DATABASE ? AS {quote_ident(schema)}", (target,))
        conn.executescript(schema_file.read_text(encoding="utf-8"))
    except BaseException:
        conn.close()
        raise
    return conn


class Backend:
    """A PostgREST-compatible backend on 127.0.0.1, serving from a daemon thread.

    ``keys`` may name ``anon``, ``vantle`` and ``tenvar`` to replace the default
    anon key and role keys. ``port`` 0 picks a free port. ``data_dir`` keeps the
    databases in files there instead of memory.
    """

    def __init__(
        self,
        keys: Mapping[str, str] | None = None,
        *,
        port: int = 0,
        data_dir: str | Path | None = None,
        schema_file: str | Path = SCHEMA_FILE,
    ) -> None:
        self.anon_key, self.role_keys = _check_keys(keys)
        self._lock = threading.RLock()
        self._conn: sqlite3.Connection | None = _open_database(data_dir, Path(schema_file))
        self._requests: list[RecordedRequest] = []
        self._requests_lock = threading.Lock()
        try:
            self._conn.row_factory = sqlite3.Row
            self._catalog = _load_catalog(self._conn)
            self._server: _Server | None = _Server(self, port)
        except BaseException:
            self._conn.close()
            raise
        self.port: int = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"rig-backend-{self.port}",
            daemon=True,
        )
        self._thread.start()

    # -- lifecycle --

    def stop(self) -> None:
        """Stop serving, close open connections and free the port. Idempotent."""
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.close_connections()
            server.server_close()
            self._thread.join(timeout=5)
        with self._lock:
            if self._conn is not None:
                self._conn.close()
                self._conn = None

    def __enter__(self) -> Backend:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def env(self) -> dict[str, str]:
        """The environment variables that point the jobs at this backend."""
        env = {"SUPABASE_URL": self.url, "SUPABASE_ANON_KEY": self.anon_key}
        for schema, name in ROLE_KEY_ENV.items():
            env[name] = self.role_keys[schema]
        return env

    # -- recorded requests --

    @property
    def requests(self) -> list[RecordedRequest]:
        """The requests received so far, oldest first (a copy)."""
        with self._requests_lock:
            return list(self._requests)

    def clear_requests(self) -> None:
        with self._requests_lock:
            self._requests.clear()

    # -- direct data access for tests --

    def _table(self, schema: str, table: str) -> Table:
        try:
            return self._catalog[schema][table]
        except KeyError:
            raise ValueError(f"no table {schema}.{table}") from None

    def seed(self, schema: str, table: str, rows: Iterable[Mapping[str, Any]] | Mapping[str, Any]) -> None:
        """Insert rows as given (foreign keys checked when the call ends)."""
        self.seed_all({schema: {table: rows}})

    def seed_all(self, data: Mapping[str, Mapping[str, Any]]) -> None:
        """Insert ``{schema: {table: rows}}`` in one transaction, in any order."""
        with self._lock:
            conn = self._connection()
            conn.execute("BEGIN")
            try:
                conn.execute("PRAGMA defer_foreign_keys = ON")
                for schema, tables in data.items():
                    for name, rows in tables.items():
                        table = self._table(schema, name)
                        if isinstance(rows, Mapping):
                            rows = [rows]
                        for row in rows:
                            self._insert_row(conn, table, list(row), row, None, missing_default=True)
                conn.execute("COMMIT")
            except BaseException as exc:
                conn.execute("ROLLBACK")
                if isinstance(exc, (ApiError, sqlite3.Error)):
                    error = exc if isinstance(exc, ApiError) else _sqlite_error(exc)
                    raise ValueError(f"seeding failed: {error.message} ({error.details})") from exc
                raise

    def rows(
        self, schema: str, table: str, order_by: str | Sequence[str] | None = "id"
    ) -> list[dict[str, Any]]:
        """Every row of a table, as a client reading ``select=*`` receives it."""
        info = self._table(schema, table)
        names = [order_by] if isinstance(order_by, str) else list(order_by or [])
        try:
            order = _order_sql(info, ",".join(names)) if names else " ORDER BY rowid"
        except ApiError as exc:
            raise ValueError(exc.message) from None
        with self._lock:
            raw = self._connection().execute(f"SELECT * FROM {info.sql}{order}").fetchall()
            plan = _Plan(info, [("star",)])
            return json.loads(json_text([self._project(plan, dict(r)) for r in raw]))

    def reset(self) -> None:
        """Delete every row of every table and forget the recorded requests."""
        with self._lock:
            conn = self._connection()
            conn.execute("PRAGMA foreign_keys = OFF")
            try:
                for tables in self._catalog.values():
                    for table in tables.values():
                        conn.execute(f"DELETE FROM {table.sql}")
            finally:
                conn.execute("PRAGMA foreign_keys = ON")
        self.clear_requests()

    def _connection(self) -> sqlite3.Connection:
        if self._conn is None:
            raise RuntimeError("the backend is stopped")
        return self._conn

    # -- HTTP --

    def _handle(
        self, method: str, target: str, headers: dict[str, str], body: bytes
    ) -> tuple[int, dict[str, str], str | None]:
        split = urlsplit(target)
        params = parse_qsl(split.query, keep_blank_values=True)
        try:
            recorded_json = json.loads(body) if body else None
        except ValueError:
            recorded_json = None
        try:
            status, extra, payload = self._dispatch(method, split.path, params, headers, body)
        except ApiError as exc:
            status, extra, payload = exc.status, {}, json_text(exc.body())
        except sqlite3.Error as exc:
            error = _sqlite_error(exc)
            status, extra, payload = error.status, {}, json_text(error.body())
        except Exception as exc:
            error = ApiError(500, "XX000", f"test backend fault: {exc!r}")
            status, extra, payload = 500, {}, json_text(error.body())
        record = RecordedRequest(method, split.path, params, headers, recorded_json, status)
        with self._requests_lock:
            self._requests.append(record)
        return status, extra, payload

    def _dispatch(
        self,
        method: str,
        path: str,
        params: list[tuple[str, str]],
        headers: dict[str, str],
        body: bytes,
    ) -> tuple[int, dict[str, str], str | None]:
        if not path.startswith(REST_PREFIX):
            raise ApiError(404, "PGRST125", "Invalid path specified in request URL")
        if headers.get("apikey") != self.anon_key:
            raise ApiError(
                401,
                "401",
                "Invalid API key",
                hint="The apikey header must hold the anon key of the test backend",
            )
        read = method in ("GET", "HEAD")
        profile = headers.get("accept-profile" if read else "content-profile")
        schema = profile if profile is not None else DEFAULT_SCHEMA
        if schema not in SCHEMAS:
            raise ApiError(
                406,
                "PGRST106",
                f"Invalid schema: {schema}",
                hint=f"Only the following schemas are exposed: {', '.join(SCHEMAS)}",
            )
        authorization = headers.get("authorization")
        if authorization is None:
            raise ApiError(401, "PGRST302", "Anonymous access is disabled")
        if authorization != "Bearer " + self.role_keys[schema]:
            raise ApiError(
                401,
                "PGRST301",
                f"JWT rejected: the bearer token is not the role key of schema '{schema}'",
            )
        name = unquote(path[len(REST_PREFIX) :])
        if name.startswith("rpc/"):
            raise _unsupported("calling a function")
        table = self._catalog[schema].get(name)
        if table is None:
            raise ApiError(404, "42P01", f'relation "{schema}.{name}" does not exist')
        if method not in ("GET", "HEAD", "POST", "PATCH", "DELETE"):
            raise ApiError(405, "PGRST117", f"Unsupported HTTP method: {method}")

        single = headers.get("accept", "").startswith(SINGLE_OBJECT)
        prefs = _prefer(headers)
        first = {}
        for key, value in params:
            first.setdefault(key, value)
        tables = self._catalog[schema]
        plan = _plan(tables, table, parse_select(first.get("select", "*")))

        with self._lock:
            conn = self._connection()
            if read:
                return self._read(conn, plan, params, first, prefs, single)
            payload = None if method == "DELETE" else self._parse_body(body)
            represent = prefs.get("return") == "representation"
            result = None
            conn.execute("BEGIN")
            try:
                if method == "POST":
                    rowids = self._post(conn, table, params, first, prefs, payload)
                    rows = self._fetch_rowids(conn, table, rowids)
                elif method == "PATCH":
                    rows = self._patch(conn, table, params, first, payload)
                else:
                    rows = self._delete(conn, table, params, first)
                if represent:
                    result = self._answer_rows(plan, rows, single)
                conn.execute("COMMIT")
            except BaseException:
                conn.execute("ROLLBACK")
                raise
        extra = {"Content-Range": f"*/{len(rows)}"}
        if represent:
            return (201 if method == "POST" else 200), extra, result
        return (201 if method == "POST" else 204), extra, None

    @staticmethod
    def _parse_body(body: bytes) -> Any:
        try:
            return json.loads(body, parse_float=Decimal)
        except ValueError:
            raise ApiError(400, "PGRST102", "Empty or invalid json") from None

    def _answer_rows(self, plan: _Plan, rows: list[dict[str, Any]], single: bool) -> str:
        shaped = [p for p in (self._project(plan, r) for r in rows) if p is not None]
        if single:
            if len(shaped) != 1:
                raise ApiError(
                    406,
                    "PGRST116",
                    "JSON object requested, multiple (or no) rows returned",
                    f"The result contains {len(shaped)} rows",
                )
            return json_text(shaped[0])
        return json_text(shaped)

    def _read(
        self,
        conn: sqlite3.Connection,
        plan: _Plan,
        params: list[tuple[str, str]],
        first: dict[str, str],
        prefs: dict[str, str],
        single: bool,
    ) -> tuple[int, dict[str, str], str | None]:
        table = plan.table
        where, values = _where(table, params)
        order = _order_sql(table, first["order"]) if "order" in first else " ORDER BY rowid"
        limit = _count_param(first, "limit")
        offset = _count_param(first, "offset") or 0
        sql = f"SELECT * FROM {table.sql}{where}{order}"
        window = plan.has_inner  # inner embeds filter rows: page after filtering
        if not window and limit is not None:
            sql += f" LIMIT {limit} OFFSET {offset}"
        elif not window and offset:
            sql += f" LIMIT -1 OFFSET {offset}"
        shaped = [p for p in (self._project(plan, dict(r)) for r in conn.execute(sql, values)) if p is not None]
        total: int | str = "*"
        if window:
            if "count" in prefs:
                total = len(shaped)
            shaped = shaped[offset:] if limit is None else shaped[offset : offset + limit]
        elif "count" in prefs:
            total = conn.execute(f"SELECT count(*) FROM {table.sql}{where}", values).fetchone()[0]
        extra = {
            "Content-Range": f"{offset}-{offset + len(shaped) - 1}/{total}" if shaped else f"*/{total}"
        }
        if single:
            if len(shaped) != 1:
                raise ApiError(
                    406,
                    "PGRST116",
                    "JSON object requested, multiple (or no) rows returned",
                    f"The result contains {len(shaped)} rows",
                )
            return 200, extra, json_text(shaped[0])
        return 200, extra, json_text(shaped)

    def _project(self, plan: _Plan, raw: dict[str, Any]) -> dict[str, Any] | None:
        table = plan.table
        out: dict[str, Any] = {}
        for entry in plan.entries:
            if entry[0] == "star":
                for column in table.columns.values():
                    out[column.name] = from_db(column, raw[column.name])
            elif entry[0] == "col":
                _, key, column = entry
                out[key] = from_db(column, raw[column.name])
            else:
                _, key, rel, subplan, inner = entry
                keys = [raw[c] for c in rel.parent_columns]
                children: list[dict[str, Any]] = []
                if None not in keys:
                    cond = " AND ".join(f"{quote_ident(c)} = ?" for c in rel.target_columns)
                    sql = f"SELECT * FROM {rel.target.sql} WHERE {cond} ORDER BY rowid"
                    for child in self._connection().execute(sql, keys):
                        shaped = self._project(subplan, dict(child))
                        if shaped is not None:
                            children.append(shaped)
                value: Any = children if rel.many else (children[0] if children else None)
                if inner and not value:
                    return None
                out[key] = value
        return out

    def _fetch_rowids(self, conn: sqlite3.Connection, table: Table, rowids: list[int]) -> list[dict[str, Any]]:
        rows = []
        for rowid in rowids:
            row = conn.execute(f"SELECT * FROM {table.sql} WHERE rowid = ?", (rowid,)).fetchone()
            if row is not None:
                rows.append(dict(row))
        return rows

    def _insert_row(
        self,
        conn: sqlite3.Connection,
        table: Table,
        columns: list[str],
        row: Mapping[str, Any],
        conflict: tuple[str, tuple[str, ...]] | None,
        missing_default: bool,
    ) -> int | None:
        names = [c for c in columns if not (missing_default and c not in row)]
        values = [to_db(table.body_column(c), row.get(c)) for c in names]
        if not names:
            found = conn.execute(f"INSERT INTO {table.sql} DEFAULT VALUES RETURNING rowid").fetchone()
            return found[0]
        sql = (
            f"INSERT INTO {table.sql} ({', '.join(quote_ident(c) for c in names)}) "
            f"VALUES ({', '.join('?' * len(names))})"
        )
        if conflict is not None:
            resolution, target = conflict
            target_sql = ", ".join(quote_ident(c) for c in target)
            updates = [c for c in names if c not in target]
            if resolution == "merge" and updates:
                sets = ", ".join(f"{quote_ident(c)} = excluded.{quote_ident(c)}" for c in updates)
                sql += f" ON CONFLICT ({target_sql}) DO UPDATE SET {sets}"
            else:
                sql += f" ON CONFLICT ({target_sql}) DO NOTHING"
        found = conn.execute(sql + " RETURNING rowid", values).fetchone()
        return None if found is None else found[0]

    def _post(
        self,
        conn: sqlite3.Connection,
        table: Table,
        params: list[tuple[str, str]],
        first: dict[str, str],
        prefs: dict[str, str],
        payload: Any,
    ) -> list[int]:
        self._refuse_paging(first)
        rows = payload if isinstance(payload, list) else [payload]
        if not all(isinstance(r, dict) for r in rows):
            raise ApiError(400, "PGRST102", "All object keys must match: expected objects in the body")
        if "columns" in first:
            columns = [_unquote_value(c) for c in _split_outside_quotes(first["columns"])]
        else:
            columns = list(dict.fromkeys(k for r in rows for k in r))
        for name in columns:
            table.body_column(name)
        resolution = prefs.get("resolution")
        conflict = None
        if resolution in ("merge-duplicates", "ignore-duplicates"):
            if "on_conflict" in first:
                target = tuple(_unquote_value(c) for c in _split_outside_quotes(first["on_conflict"]))
            else:
                target = table.primary_key
            for name in target:
                table.column(name)
            kind = "merge" if resolution == "merge-duplicates" else "ignore"
            conflict = (kind, target)
            if kind == "merge":
                self._refuse_repeated_keys(table, target, rows)
        missing_default = prefs.get("missing") == "default" or "columns" not in first and not isinstance(payload, list)
        rowids = []
        for row in rows:
            rowid = self._insert_row(conn, table, columns, row, conflict, missing_default)
            if rowid is not None:
                rowids.append(rowid)
        return rowids

    @staticmethod
    def _refuse_repeated_keys(table: Table, target: tuple[str, ...], rows: list[dict[str, Any]]) -> None:
        seen = set()
        for row in rows:
            key = tuple(to_db(table.column(c), row.get(c)) for c in target)
            if None in key:
                continue
            if key in seen:
                raise ApiError(
                    500,
                    "21000",
                    "ON CONFLICT DO UPDATE command cannot affect row a second time",
                    hint="Ensure that no rows proposed for insertion within the same command have duplicate constrained values.",
                )
            seen.add(key)

    @staticmethod
    def _refuse_paging(first: dict[str, str]) -> None:
        for name in ("limit", "offset", "order"):
            if name in first:
                raise _unsupported(f"'{name}' on a write")

    @staticmethod
    def _matching(table: Table, params: list[tuple[str, str]], verb: str) -> tuple[str, list[Any]]:
        where, values = _where(table, params)
        if not where:
            raise ApiError(400, "21000", f"{verb} requires a WHERE clause")
        return where, values

    def _patch(
        self,
        conn: sqlite3.Connection,
        table: Table,
        params: list[tuple[str, str]],
        first: dict[str, str],
        payload: Any,
    ) -> list[dict[str, Any]]:
        self._refuse_paging(first)
        if not isinstance(payload, dict):
            raise ApiError(400, "PGRST102", "Empty or invalid json: PATCH takes one object")
        where, values = self._matching(table, params, "UPDATE")
        names = list(payload)
        stored = [to_db(table.body_column(n), payload[n]) for n in names]
        if names:
            sets = ", ".join(f"{quote_ident(n)} = ?" for n in names)
            cursor = conn.execute(f"UPDATE {table.sql} SET {sets}{where} RETURNING rowid", stored + values)
        else:
            cursor = conn.execute(f"SELECT rowid FROM {table.sql}{where}", values)
        return self._fetch_rowids(conn, table, [r[0] for r in cursor.fetchall()])

    def _delete(
        self,
        conn: sqlite3.Connection,
        table: Table,
        params: list[tuple[str, str]],
        first: dict[str, str],
    ) -> list[dict[str, Any]]:
        self._refuse_paging(first)
        where, values = self._matching(table, params, "DELETE")
        rows = [dict(r) for r in conn.execute(f"SELECT * FROM {table.sql}{where} ORDER BY rowid", values)]
        conn.execute(f"DELETE FROM {table.sql}{where}", values)
        return rows


# ----------------------------------------------------------------- program --


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m tests.rig.backend",
        description="Serve the local PostgREST-compatible test backend on 127.0.0.1.",
    )
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    parser.add_argument("--seed", type=Path, help="JSON file mapping schema -> table -> rows")
    parser.add_argument("--anon-key", default=DEFAULT_ANON_KEY, help="the anon key (apikey header)")
    parser.add_argument("--vantle-key", default=DEFAULT_ROLE_KEYS["vantle"], help="role key of schema vantle")
    parser.add_argument("--tenvar-key", default=DEFAULT_ROLE_KEYS["tenvar"], help="role key of schema tenvar")
    parser.add_argument("--data-dir", type=Path, help="keep the databases in this folder instead of memory")
    args = parser.parse_args(argv)

    keys = {"anon": args.anon_key, "vantle": args.vantle_key, "tenvar": args.tenvar_key}
    backend = Backend(keys, port=args.port, data_dir=args.data_dir)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    try:
        if args.seed is not None:
            backend.seed_all(json.loads(args.seed.read_text(encoding="utf-8"), parse_float=Decimal))
        for name, value in backend.env().items():
            print(f"{name}={value}")
        sys.stdout.flush()
        stopping.wait()
    except KeyboardInterrupt:
        pass
    finally:
        backend.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
