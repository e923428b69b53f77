// `quorle query`: what a query run writes for each file.
//
// The file's tree is turned into a view (sdk/query/view.h) and the query evaluated over it. A
// query that selects nodes writes one JSON line per match, in document order:
//
//   {"path":"a.py","language":"python","type":"identifier","token":"greet",
//    "start":{"offset":4,"line":1,"col":5},"end":{"offset":9,"line":1,"col":10},
//    "roles":["Function","Name","Identifier"]}
//
// with "attribute" and "value" added when the match is an attribute (`.../@token`), the node
// being the one that holds it. With `count`, one line per file gives the number of matches:
// {"path":...,"language":...,"count":3}. A query that computes a number, string or boolean writes
// one line per file with it: {"path":...,"language":...,"value":2}.
//
// A file whose answer is not OK first gets a line with its status and errors
// ({"path":...,"language":...,"status":"error","errors":[...]}); when the daemon still sent a
// tree (a syntax error: the tree as far as error recovery made it), the query's lines follow.
#pragma once

#include "cli/quorle/batch.h"
#include "sdk/query/query.h"

namespace quorle::cli {

// The reporter of a query run; `query` must outlive it.
Reporter QueryReporter(const query::Query& query, bool count);

}  // namespace quorle::cli
