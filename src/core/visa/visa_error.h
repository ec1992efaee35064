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

}  // namespace visa
