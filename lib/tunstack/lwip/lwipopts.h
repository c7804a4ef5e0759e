/* lwIP options of the TUN bridge's user-space stack: single-threaded (runs on the network loop,
 * raw API only), IPv4, TCP with a 1 MiB receive window, UDP for DNS, memory from the heap. */
#ifndef DV_LWIPOPTS_H
#define DV_LWIPOPTS_H

#define NO_SYS 1
/* The C++ files that see lwIP also see the system's socket headers: keep lwIP's names apart. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Memory: every pool and the heap come from malloc, so nothing is sized up front; the bridge
 * bounds connections itself (attempts in flight, the receive window). */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_POOL_SIZE 16

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
/* No ICMP: the stack is a capture point, not a host; pings and port-unreachable replies would
 * only mislead the applications. */
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define IP_FORWARD 0
/* Fragments are dropped: TCP sends segments that fit the MTU, and the reassembly timer would
 * wake the loop every second. */
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0

#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_CALLBACK_API 1

/* MTU 1400 on the device: IPv4 and TCP headers take 40 bytes. (<netinet/tcp.h> has a TCP_MSS of
 * its own, unused by our code.) */
#undef TCP_MSS
#define TCP_MSS 1360
/* A 1 MiB receive window needs window scaling (1 MiB >> 5 fits the 16-bit field). */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define TCP_LISTEN_BACKLOG 1
/* Half-open connections (SYN received, handshake not done) of the one listener. */
#define TCP_DEFAULT_LISTEN_BACKLOG 255
#define LWIP_TCP_KEEPALIVE 1

/* The listener admits a new connection only while the bridge has room for another attempt
 * (lib/tunstack/lwip_hooks.h). */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) dv_tunstack_admit_syn(pcb, hdr)

/* With the device's offloads, TCP checksums are left to the device (lib/tunstack/stack.cpp). */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#endif
