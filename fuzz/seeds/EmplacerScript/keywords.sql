a]b
%corv_repo_suffix%%CORV_SCHEMA_VERSION%%
Go;
