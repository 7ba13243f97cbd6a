/*
 * Stores the most derived type's typeid name under "class", refusing a null message.
 */
#include "Archivable.h"

#include <typeinfo>

#include "Message.h"

BArchivable::~BArchivable() = default;

status_t BArchivable::Archive(BMessage* into, bool) const
{
    if (into == nullptr)
        return B_BAD_VALUE;
    return into->AddString("class", typeid(*this).name());
}
