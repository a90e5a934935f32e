// The statements the kept counts' triggers share, for every table whose rows
// are counted (the record store's records, vectors and record edges; the
// graph's nodes, edges, episodes, links and terms), so that the detection of
// the rows a write overwrites is written once.
//
// A write that overwrites a row by a conflict (`insert or replace`,
// `update or replace`) deletes that row without its delete triggers unless
// the writing connection turned recursive triggers on, which another
// program does not. So before each insert, and each update of a key, the
// stored rows that hold the key are noted in a table of notes under the
// counted table's tag (every note of that tag cleared first, so the notes
// are at most those of the row in flight); after the write, the notes that
// are left are the rows it overwrote, which leave the counts, each note by
// itself (a few at most: a grouping would sort them at every write). A
// delete trigger takes its row's note away, so a connection with recursive
// triggers on counts the overwritten row once.
#pragma once

// A table of buckets is described once, as "table (key columns, counts)",
// and every statement that adds to it is made from that description: a row's
// key and counts (`values`) added to their bucket by an upsert that adds
// each count (`update`, KEPT_N for a single count n), so that no conflict
// clause of the statement that fired a trigger changes what it does.
#define KEPT_N "n = n + excluded.n"
#define KEPT_ADD(target, values, update) \
  "insert into " target " values (" values ") on conflict do update set " update
// The same, when `where` holds.
#define KEPT_ADD_WHERE(target, values, where, update) \
  "insert into " target " select " values " where " where " on conflict do update set " update
// The notes of tag `tab` in the table of notes `notes` cleared.
#define KEPT_NOTES_CLEAR(notes, tab) "delete from " notes " where tab = '" tab "';"
// Whether a note of tag `tab` is left.
#define KEPT_NOTED(notes, tab) "exists (select 1 from " notes " where tab = '" tab "')"
// The stored rows of `table` (alias o) that `where` picks, noted under tag
// `tab`: their `values` in the notes' `columns`.
#define KEPT_NOTE(notes, tab, columns, values, table, where)                                                   \
  KEPT_NOTES_CLEAR(notes, tab) " insert into " notes " (tab, " columns ") select '" tab "', " values " from " table \
  " o where " where ";"
// The notes `where` picks (read from `from`, the notes and what they are
// joined to) leaving the buckets of `target` (a description as above):
// each note's `values` added by `update` to its bucket.
#define KEPT_LEAVE(target, values, from, where, update) \
  "insert into " target " select " values " from " from " where " where " on conflict do update set " update ";"
