// The root of the kit's class tree: an object that can describe itself in a message.
#ifndef KIVEL_PLATFORM_ARCHIVABLE_H
#define KIVEL_PLATFORM_ARCHIVABLE_H

#include "SupportDefs.h"

class BMessage;

class BArchivable {
public:
    BArchivable() = default;
    virtual ~BArchivable();

    // Adds "class" (the class name) to `into`; subclasses add their own state.
    virtual status_t Archive(BMessage* into, bool deep = true) const;
};

#endif
