// The one-shot actions chosen with "-s": each does one job and gives the
// process exit status.
//
// Thread safety: main thread only, during start-up.
#ifndef ZELD_OPT_ZELD_ZELD_ACTION_H
#define ZELD_OPT_ZELD_ZELD_ACTION_H

#include <cstddef>

// Length of the generated user name and password.
constexpr size_t ZELD_CRED_LEN = 8;

// Fills out (ZELD_CRED_LEN characters and a zero byte) with characters drawn
// uniformly from digits and letters by the system's secure random source,
// drawing again until the text holds a digit, a lower-case and an upper-case
// letter. 0, or -1 when the random source failed.
[[nodiscard]] int zeld_cred_text(char* out);

// New random "zeld:user" and "zeld:passwd" saved into the configuration file
// ini_path: only the lines of these two keys change (added to [zeld] when
// missing), every other byte stays, and the file is replaced as a whole by
// one with the same owner and mode 0600 or stricter; nothing is printed. 0,
// or 1 when the file cannot be loaded or saved.
[[nodiscard]] int zeld_act_create_user_pwd(const char* ini_path);

// Downloads url (http or https) into the file path with the transfer meter.
// 0 or 1.
[[nodiscard]] int zeld_act_download(const char* url, const char* path);

// Carries the values of old_rconf over into the keys new_wconf has. 0, or 1
// when a file cannot be loaded or saved.
[[nodiscard]] int zeld_act_conf_carry(const char* new_wconf, const char* old_rconf);

// The version check against own_ver: 2 when the published version is
// greater, 0 when not, 1 when the check failed.
[[nodiscard]] int zeld_act_update_check(const char* url, int stability_minute, const char* own_ver);

// Prints the value of key (section:key) of the file conf_file and a line
// feed (an empty line when absent). 0, or 1 when the file cannot be loaded.
[[nodiscard]] int zeld_act_conf_get_key(const char* conf_file, const char* key);

// 1 when version a is greater than b, else 0.
[[nodiscard]] int zeld_act_ver_cmp(const char* a, const char* b);

// Accounts of the users file users_file ("zeld:users_file"). user_add and
// user_passwd take the password from the first line of standard input; when
// standard input is a terminal or that line is empty, a password of 20
// random letters and digits is made and printed once on standard output.
// The file is rewritten atomically (pwd_users.h). 0, or 1 after logging why
// (no users file set, a bad name, an account that exists or does not).
[[nodiscard]] int zeld_act_user_add(const char* users_file, const char* name);
[[nodiscard]] int zeld_act_user_passwd(const char* users_file, const char* name);
[[nodiscard]] int zeld_act_user_del(const char* users_file, const char* name);
// One line per account (pwd_account_line) on standard output.
[[nodiscard]] int zeld_act_user_list(const char* users_file);

#endif  // ZELD_OPT_ZELD_ZELD_ACTION_H
