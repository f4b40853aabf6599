/*
 * Turns the outcome of one shredding entry into the reason shown in the report, chosen by its
 * result code.
 */
#include "desktop/shredder/ShredReport.h"

#include "base/codes/ShredCodes.h"
#include "desktop/shredder/ShredTexts.h"
#include "ui/resources/Format.h"

namespace zxp::shredder {

std::u16string shredReportReason(const ShredEntry& entry)
{
    // Tested first, so this reason wins whatever result code the entry carries.
    if (entry.encryptedRoot)
        return grindText(grindtxt::ReasonEncryptedRoot);
    switch (entry.result) {
    case wincode::FileNotFound:
        return grindText(grindtxt::ReasonFileNotFound);
    case wincode::PathNotFound:
        return grindText(grindtxt::ReasonPathNotFound);
    case wincode::AccessDenied:
    case codes::shred::CannotOpen:
        return grindText(grindtxt::ReasonAccessDenied);
    case wincode::SharingViolation:
        return grindText(grindtxt::ReasonInUse);
    case wincode::DirNotEmpty:
        return grindText(grindtxt::ReasonNotEmpty);
    default:
        // A code without its own text is inserted into a general one.
        return ui::res::formatText(grindText(grindtxt::ReasonCode), {entry.result});
    }
}

} // namespace zxp::shredder
