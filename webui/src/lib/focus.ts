// Which elements of a page take the keyboard's focus: for the places that hand it on to the first
// or the same control of a region when the one that had it goes.

/** The controls that can take the focus: disabled ones cannot. */
export const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
