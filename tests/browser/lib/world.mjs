// The test control of the page's world (tests/page/page_world.h lists its routes): how a
// scenario changes the world around the page.

export function worldControl(base) {
  if (!base) throw new Error('this scenario needs the test control URL (run.mjs\'s fourth argument)');
  async function call(method, target, payload) {
    const init = { method };
    if (payload !== undefined) init.body = JSON.stringify(payload);
    const res = await fetch(base + target, init);
    const body = await res.json();
    if (!res.ok) throw new Error(`test control ${method} ${target}: ${body.error || res.status}`);
    return body;
  }
  return {
    // {email, password, latest, spare_addr, exit_ip, http_addr, socks_addr, nodes: {key: {id, name}}}
    facts: () => call('GET', '/world'),
    kick: () => call('POST', '/kick'),
    stopClient: () => call('POST', '/client/stop'),
    startClient: () => call('POST', '/client/start'),
    setLatest: (version) => call('POST', `/latest?version=${encodeURIComponent(version)}`),
    setLoad: (key, value) => call('POST', `/load?node=${key}` + (value === undefined ? '' : `&value=${value}`)),
    // The links the client handed to the desktop's browser command, oldest first.
    openedLinks: async () => (await call('GET', '/desktop/opened')).links,
    renameNode: (key, name) => call('POST', `/node?node=${key}`, { name }),
    // The port the service lists for the node from now on.
    moveNode: (key, port) => call('POST', `/node?node=${key}`, { port }),
    // The account service's side (see page_world.h for the members).
    account: () => call('GET', '/account'),
    // The user's sign-in token at the service.
    token: async () => (await call('GET', '/account/token')).token,
    changeAccount: (members) => call('POST', '/account', members),
    addAccount: async (email, password) => (await call('POST', '/account/users', { email, password })).invite_code,
    setVerification: (register, login) => call('POST', '/account/verification', { register, login }),
    codeSentTo: async (email) => (await call('GET', `/account/code?email=${encodeURIComponent(email)}`)).code,
    newDay: () => call('POST', '/account/new_day'),
    addOrders: async (count) => (await call('POST', '/account/orders', { count })).orders,
    orders: async () => (await call('GET', '/account/orders')).orders,
    payOrder: (orderNo) => call('POST', `/account/pay?order=${encodeURIComponent(orderNo)}`),
    addRecords: (kind, records) => call('POST', '/account/records', { kind, records }),
    setPlans: (plans) => call('POST', '/account/plans', plans),
    setArticles: (articles) => call('POST', '/account/articles', articles),
    replyTicket: (id, reply) => call('POST', '/account/ticket_reply', { id, reply }),
    // Starts curl through the client's SOCKS5 port; returns its id.
    async traffic({ down = 0, up = 0, rate = 0 }) {
      return (await call('POST', `/traffic?down=${down}&up=${up}&rate=${rate}`)).id;
    },
    // Waits until that curl has finished; returns {done, exit, received, output}.
    async trafficDone(id, limit = 60000) {
      const end = Date.now() + limit;
      for (;;) {
        const t = await call('GET', `/traffic?id=${id}`);
        if (t.done) return t;
        if (Date.now() > end) throw new Error(`traffic ${id} still running after ${limit} ms`);
        await new Promise((r) => setTimeout(r, 200));
      }
    },
  };
}
