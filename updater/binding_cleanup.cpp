// Stand-in for the application's clean-up as option processing calls it before the
// process ends for help and version: releases what option processing stored.
#include "updater/binding.h"

int app_binding_cleanup(AppContext *context) {
    if (context == nullptr) return 0;
    upd_settings_free(&context->settings);
    AppData *app = &context->app;
    DynString *strings[] = {
        &app->log_template,      &app->log_file,           &app->install_dir,
        &app->pretest_dir,       &app->temp_dir,           &app->backup_dir,
        &app->cache_dir,         &app->update_dir,         &app->product_file,
        &app->product_info_file, &app->product_name_file,  &app->local_product_info_file,
        &app->program_dir,       &app->program_path,       &app->arguments,
        &app->master_file,       &app->local_master_file,  &app->smtp_server,
        &app->smtp_user,         &app->smtp_password,      &app->mailer,
        &app->sendmail_path,     &app->sendmail_arguments, &app->email_to,
        &app->email_from,        &app->email_footer,
    };
    for (DynString *s : strings) dstr_release(s);
    return 0;
}
