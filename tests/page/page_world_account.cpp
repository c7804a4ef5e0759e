// The page world's helpers on the account service's side.
#include <ctime>

#include "tests/page/page_world.h"

namespace pagetest {

namespace {

std::string localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::vector<std::string> PageWorld::addPaidOrders(int count) {
  struct Plan {
    int64_t id;
    const char* name;
    const char* price;
  };
  static constexpr Plan plans[] = {{1, "月度会员", "30.00"}, {2, "季度会员", "80.00"}, {3, "年度会员", "288.00"}};
  static constexpr const char* methods[] = {"usdt", "alipay", "balance", "wechat"};
  std::time_t now = std::time(nullptr);
  std::vector<std::string> numbers;
  for (int i = 0; i < count; ++i) {
    // With three plans and four methods, the same pair comes back only after 12 orders.
    const Plan& p = plans[i % 3];
    testsupport::StandinOrder o;
    o.email = email();
    o.comboID = p.id;
    o.name = p.name;
    o.amount = p.price;
    o.method = methods[i % 4];
    o.status = "paid";
    // With count 3 the orders are three, two and one hours old; count - i never drops below 1, so
    // payTime, a minute later, is still in the past.
    o.createdAt = localTime(now - static_cast<std::time_t>(count - i) * 3600);
    o.payTime = localTime(now - static_cast<std::time_t>(count - i) * 3600 + 60);
    // Each newer order goes in front, which turns the oldest-first loop into the newest-first
    // result.
    numbers.insert(numbers.begin(), account().addOrder(o));
  }
  return numbers;
}

}  // namespace pagetest
