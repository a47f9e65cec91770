// The process number file ("zeld:pid_file") of the serving process, for init
// systems: refused at the start when it names a process that runs, written
// once the start succeeded, removed at the stop.
//
// Thread safety: main thread (start) and the thread that stops the server.
#ifndef ZELD_LIBAPP_APP_PID_H
#define ZELD_LIBAPP_APP_PID_H

// Before the services start: 0, or -1 (logged) when the file at path holds
// the number of a process that runs and is not this one. A file that is
// missing, unreadable as a number or names no running process is no
// obstacle (it is written over). "" or null: no file, 0.
[[nodiscard]] int app_pid_file_check(const char* path);

// Writes this process's number and a line feed to path, never through a
// symbolic link. 0 or -1 (logged). Nothing for "" or null.
[[nodiscard]] int app_pid_file_write(const char* path);

// Removes the file written by app_pid_file_write, when it still holds this
// process's number.
void app_pid_file_remove();

#endif  // ZELD_LIBAPP_APP_PID_H
