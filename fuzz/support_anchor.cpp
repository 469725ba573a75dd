// Anchor of the fuzz support library; the SWF test writer sources join it when present.
namespace kavri_fuzz {
int support_anchor = 0;
}
