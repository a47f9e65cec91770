// The shell's "user" command: the accounts of the users file while the
// service runs ("user add|passwd|del|list|reload"; the word "user" is an
// alias of "call user").
//
// Thread safety: the command may run on several shell sessions at once;
// changes to the file are serialised by the file's own lock (pwd_users.h).
#ifndef ZELD_LIBAPP_APP_USERS_H
#define ZELD_LIBAPP_APP_USERS_H

// Registers the "user" function and its alias. Called by app_lib_init after
// the shell started. 0, or -1 when the registry refused it.
[[nodiscard]] int app_users_register();

#endif  // ZELD_LIBAPP_APP_USERS_H
