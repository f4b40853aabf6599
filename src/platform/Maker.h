#pragma once
// The maker's name, the same in every window, on the pre-boot screens and in the updater's check
// of its signer. A macro so that it joins the texts around it in the constant text tables:
//     u"Copyright (C) " ZXP_MAKER_NAME u". All rights reserved."
#define ZXP_MAKER_NAME "Zentrox Limited"
