#pragma once
// The failures of the VISA layer, named by the VISA status they stand for.
#include <QString>
#include <stdexcept>

namespace visa {

class VisaError : public std::runtime_error {
public:
    // code: "VI_ERROR_TMO", "VI_ERROR_RSRC_NFOUND", ...; text: what happened.
    VisaError(const QString& code, const QString& text);
    QString code;
};

// Largest reply an instrument session keeps: the device link's limit for a binary block (an
// analyser scan is tens of kB). A reply that passes it fails with reply_too_long().
int max_reply_bytes();
VisaError reply_too_long();

}  // namespace visa
