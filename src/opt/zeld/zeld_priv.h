// The daemon's own start-up pieces: identity, the runtime-settings table of
// "-s", the one-shot step and the single-instance guard.
//
// Thread safety: main thread only, during start-up.
#ifndef ZELD_OPT_ZELD_ZELD_PRIV_H
#define ZELD_OPT_ZELD_ZELD_PRIV_H

// Fills the identity fields of g_app and its runtime-settings table.
void zeld_identity_init();

// The one-shot step after the banner; returns 0 when start-up goes on.
[[nodiscard]] int app_priv_opt_proc();

// Ends start-up with -1 when a port of the FTP service cannot be had: each
// address of the plain and the FTPS listener is bound and released again the
// way the listener binds it. A port in use where zeld answers (its greeting)
// is a second instance ("Can only run one instance, bind port=[%d]
// failed"); one in use by anything else, or refused by the system, is logged
// with the port, the address and the system's reason. Else 0.
[[nodiscard]] int app_priv_check_instance();

#endif  // ZELD_OPT_ZELD_ZELD_PRIV_H
