// The error codes the agent reports to the cabinet (a result's or an annulment's "error") or
// writes in the seller's log. Each has its entry in docs/errors.md: when it happens, whether the
// sale may exist in «Мой налог», and what to do; a test keeps this list and that page in step,
// and finds any of them written as a bare literal elsewhere.
#pragma once

namespace kvitor::errors {

inline constexpr const char* NETWORK = "network";
inline constexpr const char* TOKEN_EXPIRED = "token_expired";
inline constexpr const char* BAD_AMOUNT = "bad_amount";
inline constexpr const char* BAD_RESPONSE = "bad_response";
inline constexpr const char* NO_RECEIPT = "no_receipt";
inline constexpr const char* NO_RECEIPT_ID = "no_receipt_id";
inline constexpr const char* NPD_CHECK_NEEDED = "npd_check_needed";
inline constexpr const char* INN_MISMATCH = "inn_mismatch";
inline constexpr const char* CLAIM_UNKNOWN = "claim_unknown";
inline constexpr const char* TOO_MANY_INCOMES = "too_many_incomes";
inline constexpr const char* RECEIPT_ID_NOT_FOUND = "receipt.id.not.found";
// «Мой налог» answered with a status and no text of its own: this, and the status ("fns_503").
inline constexpr const char* FNS_STATUS = "fns_";

// Every code above, as the page lists them.
inline constexpr const char* ALL[] = {
    NETWORK,          TOKEN_EXPIRED, BAD_AMOUNT,    BAD_RESPONSE,     NO_RECEIPT,           NO_RECEIPT_ID,
    NPD_CHECK_NEEDED, INN_MISMATCH,  CLAIM_UNKNOWN, TOO_MANY_INCOMES, RECEIPT_ID_NOT_FOUND, FNS_STATUS,
};

}  // namespace kvitor::errors
