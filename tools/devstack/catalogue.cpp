#include "tools/devstack/catalogue.h"

#include <cstdio>
#include <ctime>

namespace devstack {

namespace {

using testsupport::StandinCountry;
using testsupport::StandinProduct;
using testsupport::standinFlag;

// "YYYY-MM-DD HH:MM:SS", `days` (and `hours`) before now, local time.
std::string ago(int days, int hours = 0) {
  // Counts in fixed days of 86400 seconds: ago(6, 3) goes back 518400 + 10800 = 529200 seconds.
  // Across a daylight-saving change the clock time shown therefore shifts by the change.
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400 - static_cast<std::time_t>(hours) * 3600;
  std::tm tm{};
  localtime_r(&t, &tm);
  // The text takes 19 characters and its terminator, so 32 bytes are enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A flag of one colour with a disc in the middle; static SVG, nothing that runs or loads.
std::string discFlag(const std::string& field, const std::string& disc) {
  // Each raw string ends at a parenthesis followed by a quote, so the quote just before that
  // parenthesis belongs to the SVG and opens the fill attribute. The colours go in unescaped: pass
  // plain values such as "#bc002d".
  return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20" width="30" height="20">)"
         R"(<rect width="30" height="20" fill=")" +
         field + R"("/><circle cx="15" cy="10" r="6" fill=")" + disc + R"("/></svg>)";
}

// The small functions below take a node by value and return the changed copy, so they nest: node
// 103 is vipOnly(sealed(node(...))) and carries both flags.
std::vector<StandinCountry> countries(const CatalogueTargets& t) {
  auto node = [&](int64_t id, const std::string& name, std::optional<int64_t> load) {
    StandinProduct p;
    p.id = id;
    p.name = name;
    p.server = t.vmessHost;
    p.port = t.vmessPort;
    p.uuid = t.uuid;
    p.weight = id;
    p.load = load;
    return p;
  };
  auto sealed = [](StandinProduct p) {
    p.sealed = true;
    return p;
  };
  auto vipOnly = [](StandinProduct p) {
    p.vipOnly = true;
    return p;
  };
  // Listed without credential; the client asks for one, which comes with the second poll.
  auto dynamic = [](StandinProduct p) {
    p.dynamic = true;
    p.sealed = true;
    p.pollsUntilReady = 2;
    p.retryAfter = 1;
    return p;
  };
  // Listed in this order (the weight is the id).
  auto country = [](int64_t id, const char* name, const char* nameEn, const char* code, std::string flag,
                    std::vector<StandinProduct> nodes) {
    // The id goes in twice, first as the identity and then as the weight, so renumbering a country
    // also moves it in the list.
    return StandinCountry{id, name, nameEn, code, std::move(flag), id, std::move(nodes)};
  };
  std::vector<StandinCountry> out;
  // Node ids are the country's id times 100 plus a running number, so 103 is the third node of
  // country 1. Keep them unique, since each id is also the node's weight.
  out.push_back(country(
      1, "香港", "Hong Kong", "HK", standinFlag({"#de2910"}),
      {sealed(node(101, "香港 01", 35)), node(102, "香港 02", 62), vipOnly(sealed(node(103, "香港 VIP 专线", 18)))}));
  // The dynamic node is the one that has no load figure, hence the nullopt.
  out.push_back(country(
      2, "日本", "Japan", "JP", discFlag("#ffffff", "#bc002d"),
      {node(201, "东京 01", 41), dynamic(node(202, "东京 动态", std::nullopt)), vipOnly(node(203, "大阪 VIP", 12))}));
  out.push_back(
      country(3, "新加坡", "Singapore", "SG", standinFlag({"#ef3340", "#ffffff"}), {node(301, "新加坡 01", 27)}));
  // Node 401 has the highest load of the catalogue, 95; the lowest is 12, on node 203.
  out.push_back(country(4, "美国", "United States", "US", standinFlag({"#b22234", "#ffffff", "#3c3b6e"}),
                        {node(401, "洛杉矶 01", 95), vipOnly(node(402, "硅谷 VIP", 30))}));
  // The one country with nothing but a VIP node, so an account without a plan finds all of it
  // locked.
  out.push_back(country(5, "英国", "United Kingdom", "GB", standinFlag({"#012169", "#ffffff", "#c8102e"}),
                        {vipOnly(node(501, "伦敦 VIP", 22))}));
  out.push_back(country(6, "德国", "Germany", "DE", standinFlag({"#000000", "#dd0000", "#ffce00"}),
                        {node(601, "法兰克福 01", 55)}));
  return out;
}

// The bodies are HTML, not plain text. Each article ends with two times, the second never earlier
// than the first: 40 and then 9 days ago for article 2.
std::vector<testsupport::StandinArticle> articles() {
  return {
      {1, "演示环境说明",
       "<p>这是本机上的演示环境：账号服务、节点、中继网络和网站都由 devstack 在本机提供，"
       "不会连接互联网。</p><p>USDT 订单会在几秒后自动到账，也可以在 devstack 的终端里输入 "
       "<b>pay</b>。</p>",
       ago(2), ago(2)},
      {2, "如何连接节点", "<h2>连接</h2><p>登录后在首页选择节点，点击<b>连接</b>即可。</p>", ago(40), ago(9)},
      {3, "支付后会员未到账怎么办", "<p>USDT 到账通常需要 1–3 分钟，请稍后刷新；仍未到账请提交工单。</p>", ago(38),
       ago(38)},
      {4, "VIP 节点与普通节点的区别",
       "<p>VIP 专线负载更低、速度更稳定；普通节点所有用户共享。购买任一套餐即可解锁 VIP 节点。</p>", ago(30), ago(12)}};
}

// The account must have been added before, as everything here is attached to its email.
void seedMember(testsupport::AccountStandin& svc, const std::string& email) {
  svc.updateUser(email, [](testsupport::StandinUser& u) {
    u.nickname = "演示用户";
    u.expireTime = testsupport::standinExtend("", 7);
    u.balance = "128.00";
    // The end-to-end test counts on this 20: a plan of 80.00 costs 64.00 on the first purchase,
    // and the discount reads 0 afterwards.
    u.firstDiscount = 20;
    u.firstDiscountSet = 20;
  });
  // Three friends joined with the invitation code; two of them bought plans.
  struct Invitee {
    const char* name;
    int days;
    const char* reward;
    // Null for a friend who bought nothing.
    const char* plan;
  };
  for (const Invitee& i : {Invitee{"lin", 21, "24.00", "季度会员"}, Invitee{"zhou", 12, "9.00", "月度会员"},
                           Invitee{"amy", 3, "0.00", nullptr}}) {
    svc.addRecord(email, "invitees", wire::Json{{"name", i.name}, {"invited_at", ago(i.days)}, {"reward", i.reward}});
    // Leaves amy with an invitee record and no reward, and keeps the null plan out of the string
    // built below.
    if (!i.plan) continue;
    std::string remark = std::string("好友 ") + i.name + " 购买" + i.plan + "返利";
    // The reward comes one day after the invitation: lin joined 21 days ago, so it is dated 20
    // days ago, the same as the matching balance line below.
    svc.addRecord(email, "rewards",
                  wire::Json{{"amount", i.reward}, {"remark", remark}, {"created_at", ago(i.days - 1)}});
  }
  // The balance's history, oldest first (each record goes on top of the list).
  svc.addRecord(email, "balance",
                wire::Json{{"amount", "+100.00"}, {"balance", "115.00"}, {"remark", "充值"}, {"created_at", ago(25)}});
  // The remark repeats, word for word, what the loop above builds for lin's reward; change both
  // together.
  svc.addRecord(email, "balance",
                wire::Json{{"amount", "+24.00"},
                           {"balance", "139.00"},
                           {"remark", "好友 lin 购买季度会员返利"},
                           {"created_at", ago(20)}});
  // The withdrawal has a list of its own. The balance falls by the 20.00 alone, from 139.00 to
  // 119.00; the fee of 0.40 is not taken on top.
  svc.addRecord(email, "withdraw",
                wire::Json{{"amount", "20.00"},
                           {"fee", "0.40"},
                           {"address", "TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE"},
                           {"status", 1},
                           {"remark", "已打款"},
                           {"created_at", ago(17)}});
  svc.addRecord(
      email, "balance",
      wire::Json{{"amount", "-20.00"}, {"balance", "119.00"}, {"remark", "提现申请"}, {"created_at", ago(17)}});
  // The running balance goes 115.00, 139.00, 119.00, 128.00, and this last figure has to equal the
  // balance set on the account above.
  svc.addRecord(email, "balance",
                wire::Json{{"amount", "+9.00"},
                           {"balance", "128.00"},
                           {"remark", "好友 zhou 购买月度会员返利"},
                           {"created_at", ago(11)}});
  int64_t answered =
      svc.addTicket(email, "晚上看视频卡顿", "晚上九点以后香港 02 节点看视频经常缓冲，换节点后好一些。", ago(6, 3));
  svc.replyTicket(answered, "您好，晚高峰香港 02 负载较高，建议切换到香港 01 或新加坡 01。我们也在扩容中。");
  // Stays unanswered, so the console has an open ticket to list and reply to from the start.
  svc.addTicket(email, "能否增加韩国节点", "希望能增加首尔的节点，谢谢。", ago(1, 5));
}

}  // namespace

std::string nextMinorVersion(const std::string& current) {
  unsigned major = 0, minor = 0, patch = 0;
  char rest = 0;
  // The extra %c catches anything behind the patch number: "1.3.0-rc" converts four fields and
  // "1.3" only two, so both give "".
  if (std::sscanf(current.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &rest) != 3) return "";
  // The minor part is raised as a number and the patch starts again at 0: "1.9.2" gives "1.10.0".
  return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
}

DemoAccounts seedCatalogue(testsupport::AccountStandin& svc, const CatalogueTargets& t) {
  DemoAccounts accounts{{"demo@dorvinet.example", "demo1234"}, {"vip@dorvinet.example", "vip12345"}};
  svc.addUser(accounts.member.email, accounts.member.password);
  seedMember(svc, accounts.member.email);
  svc.addUser(accounts.vip.email, accounts.vip.password);
  svc.updateUser(accounts.vip.email, [](testsupport::StandinUser& u) {
    u.nickname = "VIP 用户";
    u.isVIP = 1;
    u.expireTimeVIP = testsupport::standinExtend("", 90);
    u.balance = "36.50";
    // Already checked in, so "newday" on the console has something to reset for this account.
    u.checkedToday = 1;
  });
  svc.setCountries(countries(t));
  svc.setArticles(articles());
  // Both links are the base with a path appended, so the base must not end in a slash. DemoWeb
  // answers these two path prefixes.
  svc.setVersionInfo(
      testsupport::StandinVersionInfo{.version = t.latest,
                                      .macURL = t.siteURL + "/download/Dorvinet-" + t.latest + ".dmg",
                                      .releaseNotes = "1. 新增节点测速\n2. 优化断线重连\n3. 修复已知问题",
                                      .siteURL = t.siteURL + "/site/"});
  return accounts;
}

}  // namespace devstack
