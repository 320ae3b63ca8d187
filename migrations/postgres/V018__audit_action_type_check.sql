-- Known audit action types. Rows stored before this script are not validated.

BEGIN;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'audit_log_action_type_check'
                     AND conrelid = 'rozerivir.audit_log'::regclass) THEN
        ALTER TABLE rozerivir.audit_log
            ADD CONSTRAINT audit_log_action_type_check CHECK (action_type IN (
                'handler_action_speak', 'handler_action_memorize', 'handler_action_recall',
                'handler_action_forget', 'handler_action_tool', 'handler_action_defer',
                'handler_action_reject', 'handler_action_ponder', 'handler_action_observe',
                'handler_action_task_complete', 'system_event', 'security_event',
                'config_change', 'service_lifecycle', 'error_event',
                'wallet_funds_received', 'wallet_funds_sent', 'wallet_transfer_failed',
                'wallet_swap_completed', 'wallet_swap_failed', 'wallet_security_event'
            )) NOT VALID;
    END IF;
END
$$;

COMMIT;
