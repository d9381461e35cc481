"""The history's store: results kept whole in an SQLite file, each once, with
the fields it is queried by indexed beside. PRAGMA user_version holds its
schema's version."""

import datetime
import hashlib
import json
import os
import sqlite3
from pathlib import Path

from .result import Refused, program_name

SCHEMA_VERSION = 1
SCHEMA = """
CREATE TABLE results (
    id INTEGER PRIMARY KEY,
    digest TEXT NOT NULL UNIQUE,
    date TEXT,
    host TEXT,
    processor TEXT,
    program TEXT,
    version TEXT,
    release TEXT,
    compiler TEXT,
    runtime TEXT,
    block_sum TEXT,
    sweep TEXT NOT NULL,
    mode TEXT,
    steps INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    added TEXT NOT NULL,
    document TEXT NOT NULL
);
CREATE INDEX results_by_fingerprint
    ON results (host, processor, release, compiler, runtime, sweep, mode, steps, date);
CREATE INDEX results_by_date ON results (date);
CREATE INDEX results_by_host ON results (host, program, date);
"""
COLUMNS = ("date", "host", "processor", "program", "version", "release", "compiler", "runtime",
           "block_sum", "sweep", "mode", "steps", "rows")
# What makes two results comparable, in the order check names them. The
# release, not the whole version: a build of each commit is compared with the
# builds of the commits before it, which is what a per-commit run asks.
FINGERPRINT = ("host", "processor", "program", "release", "compiler", "runtime", "sweep",
               "mode", "steps")


def default_db():
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                           "share")
    return Path(data) / "pibench" / "history.sqlite"


def release(version):
    """The version without the commit it was built from: "1.0.0 (git 76c3556)" is 1.0.0."""
    if not isinstance(version, str):
        return None
    return version.split(" (", 1)[0]


def digest(document):
    canonical = json.dumps(document, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(canonical.encode()).hexdigest()


def fields(checked):
    """The indexed fields of a result, as result.check read it."""
    document = checked["document"]
    context = checked["context"] or {}
    program = context.get("program") if isinstance(context.get("program"), dict) else {}
    processor = context.get("processor") if isinstance(context.get("processor"), dict) else {}
    model = processor.get("model") or (document.get("processor") or {}).get("model")
    return {
        "date": context.get("date"), "host": context.get("host"), "processor": model,
        "program": program_name(document, checked["sweep"]), "version": program.get("version"),
        "release": release(program.get("version")),
        "compiler": program.get("compiler"), "runtime": program.get("openmp_runtime"),
        "block_sum": program.get("block_sum"), "sweep": checked["sweep"],
        "mode": checked.get("mode", document.get("mode")), "steps": checked["steps"],
        "rows": len(checked["rows"]),
    }


def connect(path, create):
    """The history at path, its schema checked; created when create is set."""
    path = Path(path)
    if not create and not path.exists():
        raise Refused(f"no history at {path}: 'history add' creates it")
    if create:
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise Refused(f"cannot create the folder of {path}: {error.strerror or error}")
    try:
        db = sqlite3.connect(str(path), timeout=60, isolation_level=None)
        # Creating it and reading its version in one write transaction: two
        # processes that start together do not both create it.
        db.execute("BEGIN IMMEDIATE" if create else "BEGIN")
        version = db.execute("PRAGMA user_version").fetchone()[0]
        tables = {name for (name,) in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")}
        if version > SCHEMA_VERSION:
            raise Refused(f"{path} has schema version {version}, newer than this "
                          f"scaling-report's {SCHEMA_VERSION}: use a newer scaling-report")
        if version == 0 and tables:
            raise Refused(f"{path} is an SQLite file but not a pibench history (its tables: "
                          f"{', '.join(sorted(tables))})")
        if version == 0:
            if not create:
                raise Refused(f"{path} is an empty SQLite file, not a pibench history")
            for statement in SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        elif "results" not in tables:
            raise Refused(f"{path} says schema version {version} but has no results table")
        db.execute("COMMIT")
    except sqlite3.OperationalError as error:
        raise Refused(f"cannot use {path}: {error}")
    except sqlite3.DatabaseError as error:
        raise Refused(f"{path} is not a pibench history: {error}")
    return db


def stored(db, where="", values=()):
    """The stored results matching an SQL condition, oldest first."""
    query = (f"SELECT id, digest, {', '.join(COLUMNS)}, document FROM results "
             f"{'WHERE ' + where if where else ''} ORDER BY date, id")
    names = ("id", "digest", *COLUMNS, "document")
    try:
        return [dict(zip(names, row)) for row in db.execute(query, values)]
    except sqlite3.DatabaseError as error:
        raise Refused(f"cannot read the history: {error}")


def add(db, path, results):
    """Stores (path, document, fields) results in one transaction: all of
    them or none. The paths added, and those already there."""
    added, again = [], []
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    try:
        db.execute("BEGIN IMMEDIATE")
        for where, document, found in results:
            cursor = db.execute(
                f"INSERT OR IGNORE INTO results (digest, {', '.join(COLUMNS)}, added, document) "
                f"VALUES (?, {', '.join('?' for _ in COLUMNS)}, ?, ?)",
                (digest(document), *(found[c] for c in COLUMNS), now, json.dumps(document)))
            (added if cursor.rowcount == 1 else again).append(str(where))
        db.execute("COMMIT")
    except sqlite3.DatabaseError as error:
        # Nothing of the list stays, and the file is not held locked.
        if db.in_transaction:
            db.execute("ROLLBACK")
        raise Refused(f"cannot add to {path}: {error}")
    return added, again


def count(db):
    return db.execute("SELECT count(*) FROM results").fetchone()[0]


def selection(host=None, program=None, version=None, since=None, until=None):
    """The SQL condition and values of the filters given."""
    where, values = [], []
    for column, value in (("host", host), ("program", program)):
        if value is not None:
            where.append(f"{column} = ?")
            values.append(value)
    if version is not None:
        where.append("substr(version, 1, length(?)) = ?")
        values += [version, version]
    if since is not None:
        where.append("date >= ?")
        values.append(since)
    if until is not None:
        # A day, or an hour, given whole: all of it.
        where.append("substr(date, 1, length(?)) <= ?")
        values += [until, until]
    return " AND ".join(where), values


def of_fingerprint(db, found, before, not_digest):
    """The stored results of found's fingerprint dated up to before, but the one
    of not_digest, oldest first."""
    where = " AND ".join(f"{c} IS ?" for c in FINGERPRINT) + " AND date <= ? AND digest != ?"
    return stored(db, where, [found[c] for c in FINGERPRINT] + [before, not_digest])
