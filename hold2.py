import socket, sys, resource, time
resource.setrlimit(resource.RLIMIT_NOFILE,(8192,8192))
socks=[socket.create_connection(('127.0.0.1',22122),timeout=30) for i in range(1000)]
for s in socks: s.sendall(b'USER anonymous\r\nPASS x\r\nLIST\r\n')
time.sleep(30)
