/* The C interfaces are linked in from their own libraries; this file keeps
   the target non-empty until they exist. */
int quelvin_ml_internal_placeholder;
