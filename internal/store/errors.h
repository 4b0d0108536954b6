// The fixed errors of package store, in one list: constants recognised by identity anywhere in
// an error chain (`tp::Is(err, store::ErrNotFound)`), never by their code or text. A fresh error
// with the same code is a different error. Lower-case names are the package's own.
//
// Thread-safety: constants; safe from any thread and from static initialisation of any file.
#pragma once

#include "internal/base/errors.h"

namespace tp::store {

// ---- Coded errors that callers answer ----
inline constexpr Fixed ErrNotFound{"common.notFound", "not found"};
inline constexpr Fixed ErrGroupNameTaken{"group.nameTaken", "a group with this name already exists"};
inline constexpr Fixed ErrAlreadyMember{"group.alreadyMember", "the user is already a member of this group"};
inline constexpr Fixed ErrItemExists{"package.itemExists", "this object is already part of the package"};
inline constexpr Fixed ErrRemoteNameTaken{"remote.nameTaken", "a connection with this name already exists"};
inline constexpr Fixed ErrLastAdmin{"user.lastAdmin", "at least one local administrator must remain"};
inline constexpr Fixed ErrUsernameTaken{"user.usernameTaken", "username already exists"};
inline constexpr Fixed ErrEmailTaken{"user.emailTaken", "e-mail address is already used by another account"};
inline constexpr Fixed ErrWorkspaceNameTaken{"workspace.nameTaken", "a workspace with this name already exists"};
inline constexpr Fixed errPrincipalUnknown{"workspace.principalUnknown", "unknown user or group in the team"};

// ---- Plain errors ----
// SaveSCIMGroup for the name of an ordinary group that no administrator released for SCIM.
inline constexpr Fixed ErrGroupNotReleased{"group exists and is not released for SCIM"};
// A close of a translation job that exists but is no longer open.
inline constexpr Fixed ErrJobNotOpen{"translation job is not open"};

// ---- The database frame ----
// The database's no-rows condition, reported by QueryRow when the query gave no row.
inline constexpr Fixed errNoRows{"sql: no rows in result set"};
// Every use of a closed store.
inline constexpr Fixed errClosed{"store: database is closed"};
// A statement or level on a transaction that has already been committed or rolled back.
inline constexpr Fixed errTxDone{"sql: transaction has already been committed or rolled back"};
// The root store used by the thread whose transaction holds the connection.
inline constexpr Fixed errRootInTx{"store: the root store was used inside a transaction callback; use the child store"};
// No connection became free in time.
inline constexpr Fixed errBusy{"store: timed out waiting for the database connection"};

}  // namespace tp::store
