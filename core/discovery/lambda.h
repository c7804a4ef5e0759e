// The signed-function route of the endpoint race: the configuration document fetched by invoking
// a cloud function through the AWS Lambda Invoke API, signed with AWS Signature Version 4.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/discovery/fetch.h"
#include "lib/base/result.h"
#include "lib/httpc/client.h"

namespace core {

inline constexpr std::string_view kLambdaRegion = "ap-east-1";
inline constexpr std::string_view kLambdaFunction = "v-to";
inline constexpr std::string_view kLambdaService = "lambda";
// The public Invoke API endpoint of the region.
inline constexpr std::string_view kLambdaEndpoint = "https://lambda.ap-east-1.amazonaws.com";
// "/2015-03-31/functions/v-to/invocations"
std::string lambdaInvocationPath();

// The function's event: an HTTP API event (payload format 2.0) for METHOD PATH, compact.
base::Result<std::string> buildLambdaEvent(std::string_view method, std::string_view path, std::string_view rawQuery,
                                           std::string_view body);

struct AwsCredentials {
  std::string keyID;
  std::string secret;
};
// The signing credentials, from their build setting; kept in memory only.
base::Result<AwsCredentials> awsKey();
// The same from a credential text ("KEYID:SECRET", each half base32 without padding).
base::Result<AwsCredentials> parseAWSKey(std::string_view text);

// Signs the invocation request for `when`: adds "x-amz-date" and "authorization".
base::Error lambdaSign(httpc::Request& req, std::string_view payload, std::chrono::system_clock::time_point when);
// The same with the credentials given (for tests and tools).
base::Error lambdaSignWith(const AwsCredentials& key, httpc::Request& req, std::string_view payload,
                           std::chrono::system_clock::time_point when);

std::vector<uint8_t> hmacRaw(std::span<const uint8_t> key, std::string_view data);
std::string sha256Hex(std::string_view data);

// Invokes the function at `endpoint` (scheme and host, e.g. kLambdaEndpoint) and unwraps its
// answer.
RaceResult fetchLambda(const base::CancelPtr& ctx, const httpc::Client& client, std::string_view endpoint);

// The configuration document inside an answer: the "data" of a {code, msg, data} envelope, the
// "body" of a function response {statusCode, body}, or the answer itself.
base::Result<std::string> unwrapAny(std::string_view answer);

}  // namespace core
