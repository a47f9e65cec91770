// The reply texts that more than one place of the FTP server sends, by name.
// Texts that only one handler sends stay beside it. The spellings are the
// server's own and clients may match them: change none of them.
#ifndef ZELD_LIBFTPD_FTPD_REPLY_H
#define ZELD_LIBFTPD_FTPD_REPLY_H

namespace ftp_reply {

inline constexpr char kBadCmd[] = "Bad command";
inline constexpr char kPortOk[] = "PORT command successful. Consider using PASV";
// PORT and EPRT naming a privileged port (below 1024) of the client.
inline constexpr char kPortIllegal[] = "Illegal PORT command.";
inline constexpr char kCwdOk[] = "Directory successfully changed.";
inline constexpr char kCwdFail[] = "Failured to change directory.";
inline constexpr char kNoPerm[] = "no perm.";
inline constexpr char kDirOpenFail[] = "Failed to open directory.";
inline constexpr char kFileOpenFail[] = "Failured to open file.";
inline constexpr char kUpOpenFail[] = "Could not open file.";
inline constexpr char kUpSeekFail[] = "Could not seek file.";
inline constexpr char kUpStatFail[] = "Failured to fstat file.";
inline constexpr char kSizeFail[] = "Could not get file size.";
inline constexpr char kMdtmFail[] = "Could not get file modification time.";
inline constexpr char kXferOk[] = "Transfer complete.";
inline constexpr char kAborOk[] = "ABOR successful";
inline constexpr char kDownReadFail[] = "Failure reading from local file";
inline constexpr char kDownWriteFail[] = "Failure writting to network stream.";
inline constexpr char kUpReadFail[] = "Failure reading from local file.";
inline constexpr char kUpWriteFail[] = "Failure recving to network stream.";
// Every passive port of the configured range is taken: the client may retry.
inline constexpr char kPasvBusy[] = "All passive ports are in use; try again later.";
// An upload the account's quota (bytes or files) does not allow.
inline constexpr char kQuotaFail[] = "Quota exceeded.";
// An upload the file system has no room for (452), and one past the largest
// file the server may write (552).
inline constexpr char kDiskFull[] = "Insufficient storage space.";
inline constexpr char kFileTooBig[] = "Exceeded storage allocation.";
// The last reply of a session that a stopping server's drain ends (421).
inline constexpr char kClosing[] = "Service not available, closing control connection.";

}  // namespace ftp_reply

#endif  // ZELD_LIBFTPD_FTPD_REPLY_H
