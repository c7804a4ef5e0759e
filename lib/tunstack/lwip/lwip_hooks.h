/* The hooks the bridge plugs into lwIP (see lwipopts.h). */
#ifndef DV_LWIP_HOOKS_H
#define DV_LWIP_HOOKS_H

#include "lwip/err.h"

struct tcp_pcb;
struct tcp_hdr;

#ifdef __cplusplus
extern "C" {
#endif

/* Called for a segment that reached the listener (no connection matched it): ERR_OK lets it
 * through, anything else drops it silently, so a SYN over the limit is retried by the sender. */
err_t dv_tunstack_admit_syn(struct tcp_pcb* listener, struct tcp_hdr* hdr);

#ifdef __cplusplus
}
#endif

#endif
